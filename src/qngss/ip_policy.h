/*
 * IP-address logon policy of an accepting side.
 *
 * The IP filter file is a configuration image:
 *
 *   system
 *     users      / <any>  tag=.. name=..        the users filters refer to
 *     ipfilters  / <any>  type=permissive|..    one filter per child
 *                    appliesto tagref=..        whom the filter applies to
 *                    allow ip=addr[/mask]       allowed addresses
 *                    deny  ip=addr[/mask]       denied addresses
 *
 * A restrictive filter admits only addresses that some allow entry matches
 * and no deny entry matches; a permissive filter refuses only addresses that
 * a deny entry matches and no allow entry matches. A user to whom no filter
 * applies may log on from anywhere. An ip value that cannot be parsed gives
 * an entry that matches no address (and is logged).
 *
 * The filter cache and the open filter file are guarded by one process-wide
 * lock, so evaluations may run on any thread.
 *
 * C-clean: usable from C11 and C++.
 */
#ifndef QNGSS_IP_POLICY_H
#define QNGSS_IP_POLICY_H

#include <stdint.h>

#include "qngss/cfg_image.h"
#include "qngss/logon_data.h"
#include "qngss/qngss_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct sockaddr;

typedef enum qngss_policy_enum {
    QNGSS_LP_LOGON_RESTRICTED = 0,
    QNGSS_LP_LOGON_PERMITTED = 1,
    QNGSS_LP_NO_DATA_PRESENT = 2
} qngss_policy_e;

/* One allow or deny entry: family 2 (IPv4), 10 (IPv6) or 0 (unusable: never
 * matches); address already ANDed with the mask. IPv4 entries keep their 4
 * bytes at the start of Addr and Mask. */
typedef struct ipfilter_addr_struct {
    int iAddrFamily;
    unsigned char Addr[16];
    unsigned char Mask[16];
} ipfilter_addr_t;

/* The user-name record the policy inquiry builds. */
#define QNGSS_USERNAME_RECORD_SIZE 36u
#define QNGSS_USERNAME_MAX 30u
typedef struct qngss_data_username_struct {
    uint16_t qngss_DataId; /* 9 */
    uint16_t qngss_Length; /* 36 */
    uint16_t qngss_UserNameLength;
    char qngss_UserName[QNGSS_USERNAME_MAX];
} qngss_data_username_t;

void PreloadFilterCache(tcfg_handle_t handle);
void FlushFilterCache(void);
/* The name of the first user whose tag equals `tag` (any case), pointing into
 * the image; NULL when none or when tag is NULL. */
const char* GetUserNameFromTag(tcfg_handle_t handle, const ElementList_t* users, int userCount,
                               const char* tag);
/* Parses the element's ip attribute into *filter (zeroed when absent or
 * unparsable). Returns 1 when the entry is usable. */
int UpdateFilterData(tcfg_handle_t handle, int elementId, ipfilter_addr_t* filter);
/* The IPv6 mask of a prefix length in colon form, malloc'd; NULL when out of
 * memory. */
char* qngss_INT_BitsToIPv6mask(unsigned long bits);
qngss_policy_e qngss_INT_GetLogonPolicy(tcfg_handle_t handle, const qngss_data_username_t* user,
                                        const qngss_data_attributes_t* attributes,
                                        const struct sockaddr* address);
int TestUnderMask(const struct sockaddr* address, const ipfilter_addr_t* filter);
QngssHeader_t* GdoUpdate(tcfg_phase_t phase, void* closure);

/* Public interface (server side). */
OM_uint32 qngss_use_ip_policy_file(OM_uint32* pMinorStatus, qngss_buffer_t policy_file);
OM_uint32 qngss_inquire_ip_policy_for_user(OM_uint32* pMinorStatus, const struct sockaddr* ip,
                                           qngss_name_t user, qngss_buffer_t user_properties,
                                           qngss_ip_policy_t policy);

#ifdef __cplusplus
}
#endif

#endif /* QNGSS_IP_POLICY_H */
