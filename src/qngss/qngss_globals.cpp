// Library-wide state of the framework: written by configuration under its own
// serialisation, read without locks afterwards.
#include "qngss/qngss_mechinfo.h"

extern "C" {

int LibraryStatus = QNGSS_LIB_NOT_CONFIGURED;
OM_uint32 MechCount = 0;
MechInfo_t* pMechInfo = nullptr;
int DefaultMech = -1;
qngss_OID_set pIndicateMechsOidSet = nullptr;

}  // extern "C"
