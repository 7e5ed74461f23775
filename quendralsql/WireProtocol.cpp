/*
 * Turns numbers in the wire protocol into names, builds outgoing messages and parcels, and takes
 * received ones apart. A message is a fixed-length header followed by parcels, and a parcel is a
 * short or long header followed by a body, with numbers stored high byte first. Building goes from
 * body parts through makeParcel to makeMessage, which puts the header in front. Reading goes
 * through one checked walk that stops at the first malformed parcel, after which ParcelCursor
 * takes the fields out of a body. The functions in namespace unchecked report no errors and clamp
 * or give empty results instead. Parsed results are mostly views into the caller's bytes, so those
 * bytes must outlive them.
 */
#include "quendralsql/WireProtocol.h"

#include <algorithm>

namespace quendralsql {

// ---- name tables ---------------------------------------------------------------------
// Indexed by number; an empty entry has no name.

const std::array<std::string_view, 216> FLAVOR = {
    "",                              // 0
    "PCLREQUEST",                    // 1
    "PCLRUNSTARTUP",                 // 2
    "PCLDATA",                       // 3
    "PCLRESP",                       // 4
    "PCLKEEPRESP",                   // 5
    "PCLABORT",                      // 6
    "PCLCANCEL",                     // 7
    "PCLSUCCESS",                    // 8
    "PCLFAILURE",                    // 9
    "PCLRECORD",                     // 10
    "PCLENDSTATEMENT",               // 11
    "PCLENDREQUEST",                 // 12
    "PCLFMREQ",                      // 13
    "PCLFMRUNSTARTUP",               // 14
    "PCLVALUE",                      // 15
    "PCLNULLVALUE",                  // 16
    "PCLOK",                         // 17
    "PCLFIELD",                      // 18
    "PCLNULLFIELD",                  // 19
    "PCLTITLESTART",                 // 20
    "PCLTITLEEND",                   // 21
    "PCLFORMATSTART",                // 22
    "PCLFORMATEND",                  // 23
    "PCLSIZESTART",                  // 24
    "PCLSIZEEND",                    // 25
    "PCLSIZE",                       // 26
    "PCLRECSTART",                   // 27
    "PCLRECEND",                     // 28
    "PCLPROMPT",                     // 29
    "PCLENDPROMPT",                  // 30
    "PCLREWIND",                     // 31
    "PCLNOP",                        // 32
    "PCLWITH",                       // 33
    "PCLPOSITION",                   // 34
    "PCLENDWITH",                    // 35
    "PCLLOGON",                      // 36
    "PCLLOGOFF",                     // 37
    "PCLRUN",                        // 38
    "PCLRUNRESP",                    // 39
    "PCLUCABORT",                    // 40
    "PCLHOSTSTART",                  // 41
    "PCLCONFIG",                     // 42
    "PCLCONFIGRESP",                 // 43
    "PCLSTATUS",                     // 44
    "PCLIFPSWITCH",                  // 45
    "PCLPOSSTART",                   // 46
    "PCLPOSEND",                     // 47
    "PCLBULKRESP",                   // 48
    "PCLERROR",                      // 49
    "PCLDATE",                       // 50
    "PCLROW",                        // 51
    "PCLHUTCREDBS",                  // 52
    "PCLHUTDBLK",                    // 53
    "PCLHUTDELTBL",                  // 54
    "PCLHUTINSROW",                  // 55
    "PCLHUTRBLK",                    // 56
    "PCLHUTSNDBLK",                  // 57
    "PCLENDACCLOG",                  // 58
    "PCLHUTRELDBCLK",                // 59
    "PCLHUTNOP",                     // 60
    "PCLHUTBLD",                     // 61
    "PCLHUTBLDRSP",                  // 62
    "PCLHUTGETDDT",                  // 63
    "PCLHUTGETDDTRSP",               // 64
    "PCLHUTIDx",                     // 65
    "PCLHUTIDxRsp",                  // 66
    "PCLFIELDSTATUS",                // 67
    "PCLINDICDATA",                  // 68
    "PCLINDICREQ",                   // 69
    "PCLINDSTATREQ",                 // 70
    "PCLDATAINFO",                   // 71
    "PCLIVRUNSTARTUP",               // 72
    "PCLHUTRECVY",                   // 73
    "PCLHUTRECVYRSP",                // 74
    "PCLHUTAEN",                     // 75
    "PCLHUTAENRSP",                  // 76
    "PCLHUTEVT",                     // 77
    "PCLHUTUEV",                     // 78
    "PCLHUTMED",                     // 79
    "PCLCLEANUP",                    // 80
    "PCLHUTSTBL",                    // 81
    "PCLHUTSTBLRSP",                 // 82
    "PCLHUTBKDN",                    // 83
    "PCLHUTBKDNRSP",                 // 84
    "PCLOPTIONS",                    // 85
    "PCLPREPINFO",                   // 86
    "PCLIMPLOGON",                   // 87
    "PCLCONNECT",                    // 88
    "PCLLSN",                        // 89
    "PCLHUTCKDMPDONE",               // 90
    "",                              // 91
    "",                              // 92
    "",                              // 93
    "",                              // 94
    "",                              // 95
    "",                              // 96
    "",                              // 97
    "",                              // 98
    "",                              // 99
    "PCLASSIGN",                     // 100
    "PCLASSIGNRSP",                  // 101
    "PCLMATCHTAG",                   // 102
    "PCLERECDATA",                   // 103
    "PCLEINDDATA",                   // 104
    "PCLERRORCNT",                   // 105
    "PCLSESSINFO",                   // 106
    "PCLSESSINFORESP",               // 107
    "PCLHUTM3FBPROC",                // 108
    "PCLHUTP90FBPROC",               // 109
    "PCLHUTM3FBSTID",                // 110
    "PCLHUTP90FBSTID",               // 111
    "PCLHUTM3CLUSTER",               // 112
    "PCLHUTP90CLUSTER",              // 113
    "PCLSESSOPT",                    // 114
    "PCLVOTEREQUEST",                // 115
    "PCLVOTETERM",                   // 116
    "PCLCMMT2PC",                    // 117
    "PCLABRT2PC",                    // 118
    "PCLFORGET",                     // 119
    "PCLCURSORHOST",                 // 120
    "PCLCURSORDBC",                  // 121
    "PCLFLAGGER",                    // 122
    "",                              // 123
    "",                              // 124
    "PCLPREPINFOX",                  // 125
    "PCLSESSINFOX",                  // 126
    "PCLSESSINFORESPX",              // 127
    "PCLMULTITSR",                   // 128
    "PCLSPOPTIONS",                  // 129
    "PCLSSOAUTHREQ",                 // 130
    "PCLSSOAUTHRESP",                // 131
    "PCLSSOREQ",                     // 132
    "PCLSSODOMAIN",                  // 133
    "PCLSSORESP",                    // 134
    "PCLSSOAUTHINFO",                // 135
    "PCLUSERNAMEREQ",                // 136
    "PCLUSERNAMERESP",               // 137
    "PCLXSESSINFOREQ",               // 138
    "PCLXSESSINFORESP",              // 139
    "PCLMULTIPARTDATA",              // 140
    "PCLENDMULTIPARTDATA",           // 141
    "PCLMULTIPARTINDICDATA",         // 142
    "PCLENDMULTIPARTINDICDATA",      // 143
    "PCLMULTIPARTRECORD",            // 144
    "PCLENDMULTIPARTRECORD",         // 145
    "PCLDATAINFOX",                  // 146
    "PCLMUTIPARTRUNSTARTUP",         // 147
    "PCLMULTIPARTREQ",               // 148
    "PCLELICITDATAMAILBOX",          // 149
    "PCLELICITDATA",                 // 150
    "PCLELICITFILE",                 // 151
    "PCLELICITDATARECEIVED",         // 152
    "PCLBIGRESP",                    // 153
    "PCLBIGKEEPRESP",                // 154
    "PCLHUTLOB",                     // 155
    "PCLHUTLOBRSP",                  // 156
    "PCLSETPOSITION",                // 157
    "PCLROWPOSITION",                // 158
    "PCLOFFSETPOSITION",             // 159
    "PCLEXTLOGON",                   // 160
    "PCLDIRROLE",                    // 161
    "PCLDIRPROFILE",                 // 162
    "PCLAUTHINFO",                   // 163
    "PCLERRORINFO",                  // 164
    "PCLGTWCONFIG",                  // 165
    "PCLCLIENTCONFIG",               // 166
    "PCLAUTHMECH",                   // 167
    "PCLINTSP",                      // 168
    "PCLSTATEMENTINFO",              // 169
    "PCLSTATEMENTINFOEND",           // 170
    "PCLRESULTSUMMARY",              // 171
    "PCLRESULTSET",                  // 172
    "PCLWALFLUSH",                   // 173
    "PCLWAITFLUSH",                  // 174
    "PCLRESULTSETCURPOS",            // 175
    "PCLELICTDATABYNAME",            // 176
    "PCLWALFLUSH_RRR_LAST",          // 177
    "PCLWALFLUSH_RRR",               // 178
    "PCLRESULTSETSELECTION",         // 179
    "PCLLOGONFAILRSN",               // 180
    "",                              // 181
    "",                              // 182
    "",                              // 183
    "",                              // 184
    "",                              // 185
    "PCLAUTHINFOEON",                // 186
    "",                              // 187
    "",                              // 188
    "PCLCLIENTATTRIBUTES",           // 189
    "PCLFETCHROWCOUNT",              // 190
    "PCLDATAINFOSP",                 // 191
    "PCLSTMTERROR",                  // 192
    "PCLHOSTSUPPORT",                // 193
    "PCLSESSIONSTATUS",              // 194
    "PCLSESSIONSTATUSRESP",          // 195
    "PCLCONTINUECONTEXT",            // 196
    "PCLCONTROLDATASTART",           // 197
    "PCLCONTROLDATAEND",             // 198
    "PCLCORRELATIONTAG",             // 199
    "PCLRECOVERABLEPROTOCOL",        // 200
    "PCLREDRIVE",                    // 201
    "PCLACKREQUESTED",               // 202
    "PCLOVERRIDEDBGENVALUES",        // 203
    "PCLREDRIVESUPPORTED",           // 204
    "PCLSTMTSTATUS",                 // 205
    "PCLSECURITYPOLICY",             // 206
    "PCLPROXYSECURITYPOLICY",        // 207
    "PCLSECURITYUSED",               // 208
    "PCLMESSAGEAUDITINFO",           // 209
    "PCLGTWHOSTGROUP",               // 210
    "PCLPROXYCONFIG",                // 211
    "PCLSECUREATTRIBUTE",            // 212
    "PCLCONTROLDATASUPPORTEDBYDBS",  // 213
    "PCLRECOVERABLENPSUPPORTED",     // 214
    "PCLINLINELOBRESPONSE",          // 215
};

// A name's position is its number, so unused numbers such as 72, 73 and 203 keep an empty entry.
// Leaving an entry out would still compile: later names would each move down by one and the last
// place would become an empty view. Looking up 250 gives "Execute Function", while 72 and 251 both
// give "unknown", the first for its empty entry and the second for being past the end.
const std::array<std::string_view, 251> ACTIVITY = {
    "",                                                            // 0
    "Select",                                                      // 1
    "Insert",                                                      // 2
    "Update",                                                      // 3
    "Update...Retrieving",                                         // 4
    "Delete",                                                      // 5
    "Create Table",                                                // 6
    "Modify Table",                                                // 7
    "Create View",                                                 // 8
    "Create Macro",                                                // 9
    "Drop Table",                                                  // 10
    "Drop View",                                                   // 11
    "Drop Macro",                                                  // 12
    "Drop Index",                                                  // 13
    "Rename Table",                                                // 14
    "Rename View",                                                 // 15
    "Rename Macro",                                                // 16
    "Create Index",                                                // 17
    "Create Database",                                             // 18
    "Create User",                                                 // 19
    "Grant",                                                       // 20
    "Revoke",                                                      // 21
    "Give",                                                        // 22
    "Drop Database",                                               // 23
    "Modify Database",                                             // 24
    "Database",                                                    // 25
    "BT",                                                          // 26
    "ET",                                                          // 27
    "Abort",                                                       // 28
    "Null",                                                        // 29
    "Execute",                                                     // 30
    "Comment Set",                                                 // 31
    "Comment Returning",                                           // 32
    "Echo",                                                        // 33
    "Replace View",                                                // 34
    "Replace Macro",                                               // 35
    "Checkpoint",                                                  // 36
    "Delete Journal",                                              // 37
    "RollBack",                                                    // 38
    "Release Lock",                                                // 39
    "HUT Config",                                                  // 40
    "Verify Checkpoint",                                           // 41
    "Dump Journal",                                                // 42
    "Dump",                                                        // 43
    "Restore",                                                     // 44
    "RollForward",                                                 // 45
    "Delete Database",                                             // 46
    "Clear Dump",                                                  // 47
    "Save Dump",                                                   // 48
    "Show",                                                        // 49
    "Help",                                                        // 50
    "Begin Loading",                                               // 51
    "Checkpoint Loading",                                          // 52
    "End Loading",                                                 // 53
    "Lin",                                                         // 54
    "Grant Logon",                                                 // 55
    "Revoke Logon",                                                // 56
    "Begin Acc Log",                                               // 57
    "End Acc Log",                                                 // 58
    "Collect Statistics",                                          // 59
    "Drop Statistics",                                             // 60
    "Set Session/Set Time Zone",                                   // 61
    "Begin Vfill",                                                 // 62
    "Vfill",                                                       // 63
    "Exec Vfill",                                                  // 64
    "End Vfill",                                                   // 65
    "Release Vfill",                                               // 66
    "Vfill Delete",                                                // 67
    "Vfill Insert",                                                // 68
    "Vfill Update",                                                // 69
    "Begin Delete Vfill",                                          // 70
    "Data Status",                                                 // 71
    "",                                                            // 72
    "",                                                            // 73
    "Begin BulkDrain",                                             // 74
    "End BulkDrain",                                               // 75
    "2PC Vote Request",                                            // 76
    "2PC Vote and Terminate Request",                              // 77
    "2PC Commit",                                                  // 78
    "2PC Abort",                                                   // 79
    "2PC Forget",                                                  // 80
    "",                                                            // 81
    "",                                                            // 82
    "Set Session Rate",                                            // 83
    "Monitor Session",                                             // 84
    "Identify",                                                    // 85
    "Abort Session",                                               // 86
    "Set Resource Rate",                                           // 87
    "",                                                            // 88
    "",                                                            // 89
    "Commit Work",                                                 // 90
    "Monitor Virtual Config",                                      // 91
    "Monitor Physical Config",                                     // 92
    "Monitor Virtual Summary",                                     // 93
    "Monitor Physical Summary",                                    // 94
    "Monitor Virtual Resource",                                    // 95
    "Monitor Physical Resource",                                   // 96
    "Create Trigger",                                              // 97
    "Drop Trigger",                                                // 98
    "Rename Trigger",                                              // 99
    "Replace Trigger",                                             // 100
    "Alter Trigger",                                               // 101
    "",                                                            // 102
    "Drop Procedure",                                              // 103
    "Create Procedure",                                            // 104
    "Call",                                                        // 105
    "Rename Procedure",                                            // 106
    "Replace Procedure",                                           // 107
    "",                                                            // 108
    "Locking Logger",                                              // 109
    "Monitor SQL",                                                 // 110
    "Monitor Version",                                             // 111
    "Begin DBQL",                                                  // 112
    "End DBQL",                                                    // 113
    "Create Role",                                                 // 114
    "Drop Role",                                                   // 115
    "Grant Role",                                                  // 116
    "Revoke Role",                                                 // 117
    "Create Profile",                                              // 118
    "Modify Profile",                                              // 119
    "Drop Profile",                                                // 120
    "Set Role",                                                    // 121
    "Create Function",                                             // 122
    "Replace Function",                                            // 123
    "Drop Function",                                               // 124
    "Alter Function",                                              // 125
    "Rename Function",                                             // 126
    "Merge Mixed",                                                 // 127
    "Merge Update",                                                // 128
    "Merge Insert",                                                // 129
    "Alter Procedure",                                             // 130
    "QNWM Enable",                                                 // 131
    "QNWM Statistics",                                             // 132
    "QNWM PerfGroups",                                             // 133
    "Create Type",                                                 // 134
    "Drop Type",                                                   // 135
    "Alter Type",                                                  // 136
    "Replace Type",                                                // 137
    "Create Method",                                               // 138
    "Alter Method",                                                // 139
    "Replace Method",                                              // 140
    "Create Cast",                                                 // 141
    "Replace Cast",                                                // 142
    "Drop Cast",                                                   // 143
    "Create Ordering",                                             // 144
    "Replace Ordering",                                            // 145
    "Drop Ordering",                                               // 146
    "Create Transform",                                            // 147
    "Replace Transform",                                           // 148
    "Drop Transform",                                              // 149
    "Create Authorization",                                        // 150
    "Drop Authorization",                                          // 151
    "Create Replication Group",                                    // 152
    "Alter Replication Group",                                     // 153
    "Drop Replication Group",                                      // 154
    "QNWM Delay Request Change",                                   // 155
    "QNWM Summary",                                                // 156
    "QNWM Dyn Rules",                                              // 157
    "QNWM Dyn Obj",                                                // 158
    "QNWM WD Assignment",                                          // 159
    "QNWM Dyn Build",                                              // 160
    "QNWM List WD",                                                // 161
    "Set Session Characteristics As Transaction Isolation Level",  // 162
    "Initiate Index Analysis",                                     // 163
    "Replace Authorization",                                       // 164
    "Set Query_Band",                                              // 165
    "Logging Online Archive On",                                   // 166
    "Logging Online Archive Off",                                  // 167
    "Monitor QueryBand",                                           // 168
    "Create Correlation",                                          // 169
    "Replace Correlation",                                         // 170
    "Drop Correlation",                                            // 171
    "Alter Correlation",                                           // 172
    "User Event Control",                                          // 173
    "Event Status",                                                // 174
    "Monitor AWT Resource",                                        // 175
    "SP Dynamic Result Set",                                       // 176
    "Create Replication Rule Set",                                 // 177
    "Replace Replication Rule Set",                                // 178
    "Drop Replication Rule Set",                                   // 179
    "Create Operator",                                             // 180
    "Replace Operator",                                            // 181
    "Rename Operator",                                             // 182
    "Drop Operator",                                               // 183
    "Grant Connect Through",                                       // 184
    "Revoke Connect Through",                                      // 185
    "Create GLOP Set",                                             // 186
    "Drop GLOP Set",                                               // 187
    "Create Security Constraint",                                  // 188
    "Alter Security Constraint",                                   // 189
    "Drop Security Constraint",                                    // 190
    "Create Index Type",                                           // 191
    "Drop Index Type",                                             // 192
    "Replace Index Type",                                          // 193
    "Alter Index",                                                 // 194
    "Check Workload For",                                          // 195
    "BulkDrain No Spooling",                                       // 196
    "Check Workload End",                                          // 197
    "Flush DBQL Cache",                                            // 198
    "QNWM Exceptions",                                             // 199
    "QNWM Test",                                                   // 200
    "Monitor QNWM Resource",                                       // 201
    "Monitor WD Resource",                                         // 202
    "",                                                            // 203
    "Set Session Calendar",                                        // 204
    "Monitor Request",                                             // 205
    "Merge Delete",                                                // 206
    "Begin Query Capture",                                         // 207
    "End Query Capture",                                           // 208
    "Show In XML",                                                 // 209
    "",                                                            // 210
    "",                                                            // 211
    "",                                                            // 212
    "Set Session Characteristics VeryHot",                         // 213
    "Ambrel SQL Statement",                                        // 214
    "Set Session SearchUIFDBPath",                                 // 215
    "Create Zone",                                                 // 216
    "Alter Zone",                                                  // 217
    "Drop Zone",                                                   // 218
    "Create Foreign Server",                                       // 219
    "Alter Foreign Server",                                        // 220
    "Drop Foreign Server",                                         // 221
    "Begin Isolated Load",                                         // 222
    "Checkpoint Isolated Load",                                    // 223
    "End Isolated Load",                                           // 224
    "Set Session For Load",                                        // 225
    "Grant Zone",                                                  // 226
    "Revoke Zone",                                                 // 227
    "ForSkellan",                                                  // 228
    "Set Session JSON Ignore",                                     // 229
    "Initiate Check",                                              // 230
    "Create Map",                                                  // 231
    "Set Session Character Set Unicode Pass Through",              // 232
    "Drop Map",                                                    // 233
    "Grant Map ",                                                  // 234
    "Revoke Map",                                                  // 235
    "Set Session Dot Notation",                                    // 236
    "Create Dataset Schema",                                       // 237
    "Drop Dataset Schema",                                         // 238
    "Set Session Debug",                                           // 239
    "Set Foreign Server",                                          // 240
    "Set Transform Group",                                         // 241
    "Create Function Mapping",                                     // 242
    "Replace Function Mapping",                                    // 243
    "Drop Function Mapping",                                       // 244
    "Incremental Restore Allow Write",                             // 245
    "Execute Function Into",                                       // 246
    "Set Session UDFSearchPath",                                   // 247
    "Select Out Table",                                            // 248
    "Insert Select Out Table",                                     // 249
    "Execute Function",                                            // 250
};

// The array size is written out, so adding a name means raising it too. Too many entries for the
// size is a compile error, but too few only leaves empty ones at the end, which then read as
// "unknown".
const std::array<std::string_view, 9> CONTENT_TYPE = {
    "",             // 0
    "ParamMarker",  // 1
    "RSColumn",     // 2
    "RSSummary",    // 3
    "AGKColumn",    // 4
    "SPParameter",  // 5
    "SPRSColumn",   // 6
    "EstProcTime",  // 7
    "ParamValue",   // 8
};

// Layout 4 is named as the end of a list, yet it is looked up like the others; nothing here treats
// it specially.
const std::array<std::string_view, 6> LAYOUT_TYPE = {
    "",                // 0
    "FullContent",     // 1
    "LimitedContent",  // 2
    "Statistic",       // 3
    "EndOfList",       // 4
    "StructContent",   // 5
};

// The index is the class byte without its top bit. MessageTitle clears that bit before it looks
// here.
const std::array<std::string_view, 3> MESSAGE_CLASS = {
    "",          // 0
    "Request",   // 1
    "Response",  // 2
};

// The index is the kind byte of the message header, used as it stands with no bit removed.
const std::array<std::string_view, 16> MESSAGE_KIND = {
    "",                 // 0
    "Assign",           // 1
    "Reassign",         // 2
    "Connect",          // 3
    "Reconnect",        // 4
    "Start",            // 5
    "Continue",         // 6
    "Abort",            // 7
    "Logoff",           // 8
    "Test",             // 9
    "Config",           // 10
    "AuthMethods",      // 11
    "SSO",              // 12
    "Elicit",           // 13
    "ElicitStartResp",  // 14
    "MessageReceived",  // 15
};

// The lookup shared by the name functions below. The bounds test has to come first, because the
// second test already reads the entry. The index is 64 bits wide, so a large number from the wire
// is compared whole and is not cut down to one that happens to fit. The result is never empty, and
// with these tables it views string literals, so it stays valid for the life of the program.
std::string_view nameOf(std::span<const std::string_view> aTable, std::uint64_t uIndex) {
    if (uIndex < aTable.size() && !aTable[uIndex].empty())
        return aTable[uIndex];
    // Reached both for a number past the table and for a gap inside it; a caller cannot tell the
    // two apart from the text.
    return "unknown";
}
// Kind 5 gives "Start"; 0 and anything from 16 up give "unknown".
std::string_view MessageKind(std::uint64_t uKind) {
    return nameOf(MESSAGE_KIND, uKind);
}
// Expects the class without its top bit: 2 gives "Response", but 0x82 is past the three entries
// and gives "unknown".
std::string_view MessageClass(std::uint64_t uClass) {
    return nameOf(MESSAGE_CLASS, uClass);
}
// Takes the full 64-bit number so that the caller need not narrow it first, which could turn an
// unknown activity into a known one.
std::string_view activityType(std::uint64_t uActivityType) {
    return nameOf(ACTIVITY, uActivityType);
}
// Content type 2 gives "RSColumn"; 0 has an empty entry and 9 is past the end, so both give
// "unknown".
std::string_view contentType(std::uint64_t uContentType) {
    return nameOf(CONTENT_TYPE, uContentType);
}
// Layout type 1 gives "FullContent", and 6 is the first number past the table.
std::string_view layoutType(std::uint64_t uLayoutType) {
    return nameOf(LAYOUT_TYPE, uLayoutType);
}
// Accepts a flavor as it stands on the wire or with its top bit already removed. The mask clears
// that bit before the lookup, so 0x800A and 0x000A both become 10 and give "PCLRECORD". Without it
// a flavor with the top bit set would always be past the 216 entries.
std::string_view flavorName(std::uint16_t uFlavor) {
    return nameOf(FLAVOR, uFlavor & 0x7FFFu);
}

// ---- big-endian helpers ----------------------------------------------------------------

void appendU16(Bytes& aby, std::uint16_t u) {
    // The high byte goes first: 0x1234 is appended as 0x12, 0x34. This order is fixed by shifting,
    // so it does not depend on the byte order of the machine.
    aby.push_back(static_cast<std::uint8_t>(u >> 8));
    // The cast keeps the low eight bits and drops the high byte, which has already been appended.
    aby.push_back(static_cast<std::uint8_t>(u));
}
// Built from two 16-bit appends, high half first, so the byte order is decided in appendU16 alone:
// 0x01020304 becomes 01 02 03 04.
void appendU32(Bytes& aby, std::uint32_t u) {
    appendU16(aby, static_cast<std::uint16_t>(u >> 16));
    appendU16(aby, static_cast<std::uint16_t>(u));
}
// Splits into two 32-bit halves, high half first, which gives eight bytes in descending order of
// weight.
void appendU64(Bytes& aby, std::uint64_t u) {
    appendU32(aby, static_cast<std::uint32_t>(u >> 32));
    appendU32(aby, static_cast<std::uint32_t>(u));
}

// ---- messages --------------------------------------------------------------------------

namespace {

// The header of a message of uBody parcel bytes at p (kMessageHeaderLength
// bytes).
void putMessageHeader(std::uint8_t* p, std::uint8_t uClass, std::uint8_t uKind,
                      std::uint32_t uSessionNumber, std::uint64_t uNonce,
                      std::uint32_t uRequestNumber, std::uint8_t uCharset, std::size_t uBody) {
    // The span covers the header only, so the field writes below are addressed by offsets within
    // it and the parcel area after it is left alone. The caller must own at least
    // kMessageHeaderLength bytes at p.
    const std::span<std::uint8_t> header(p, kMessageHeaderLength);
    // Header bytes that no line below sets must go out as zero. The memory at p is not assumed to
    // be clear, so this must come before the fields are written; done later it would wipe them.
    std::fill(header.begin(), header.end(), std::uint8_t{0});
    header[0] = kProtocolVersion;
    header[kOffClass] = uClass;
    header[kOffKind] = uKind;
    header[kOffFlags] = kHeaderFlags;
    // The length counts parcel bytes only, not the header itself. It is stored through the same
    // setter that is offered for changing it afterwards, so both use the same split into two
    // halves.
    setMessageBodyLength(header, static_cast<std::uint32_t>(uBody));
    putU32(header, kOffSessionNumber, uSessionNumber);
    putU64(header, kOffNonce, uNonce);
    putU32(header, kOffRequestNumber, uRequestNumber);
    header[kOffCharset] = uCharset;
}

// Total size of the parcels, each with its own header included. An empty list gives 0, which is a
// valid body length for a message that is only a header.
std::size_t parcelBytes(std::span<const Bytes> aParcels) {
    std::size_t uBody = 0;
    for (const Bytes& p : aParcels)
        uBody += p.size();
    return uBody;
}

// Copies the parcels one after another with no padding and returns the place just past the last
// byte written, so that the caller can go on from there. With an empty list p comes back
// unchanged. The destination must have room for parcelBytes(aParcels) bytes; there is no check
// here.
std::uint8_t* copyParcels(std::uint8_t* p, std::span<const Bytes> aParcels) {
    for (const Bytes& parcel : aParcels)
        p = std::copy(parcel.begin(), parcel.end(), p);
    return p;
}

}  // namespace

// Builds a whole message in a growable buffer. The parcels must be complete, headers included,
// because their bytes are copied as they are. They are not changed and are no longer needed once
// the message is returned.
Bytes makeMessage(std::uint8_t uClass, std::uint8_t uKind, std::uint32_t uSessionNumber,
                  std::uint64_t uNonce, std::uint32_t uRequestNumber, std::uint8_t uCharset,
                  std::span<const Bytes> aParcels) {
    const std::size_t uBody = parcelBytes(aParcels);
    // The header zeroed and filled in; the parcels copied after it, once.
    Bytes msg;
    // Room for the whole message is set aside at once, so the inserts below do not move the bytes
    // already written.
    msg.reserve(kMessageHeaderLength + uBody);
    // Brings the header bytes into existence before data() is written through; reserve alone gives
    // room but no elements. The parcels are then appended right behind them.
    msg.resize(kMessageHeaderLength);
    putMessageHeader(msg.data(), uClass, uKind, uSessionNumber, uNonce, uRequestNumber, uCharset,
                     uBody);
    for (const Bytes& p : aParcels)
        msg.insert(msg.end(), p.begin(), p.end());
    return msg;
}

// The same message layout, with one more run of bytes that its producer writes straight into the
// final buffer instead of handing over as a Bytes first. That spares a copy of a large block. The
// block goes in before the parcel at index uAt: with three parcels, uAt 1 and uBytes 100 the body
// is parcel 0, the 100 bytes, then parcels 1 and 2.
MessageBlock makeMessage(std::uint8_t uClass, std::uint8_t uKind, std::uint32_t uSessionNumber,
                         std::uint64_t uNonce, std::uint32_t uRequestNumber, std::uint8_t uCharset,
                         std::span<const Bytes> aParcels, const InPlaceParcels& block) {
    // A position past the last parcel means the end, so the block then follows all of them. The
    // clamp also keeps first() and subspan() below within the list, where a larger count would be
    // undefined behaviour.
    const std::size_t uAt = std::min(block.uAt, aParcels.size());
    // The block's size has to be known before it is written, because both the allocation and the
    // length in the header depend on it.
    const std::size_t uBody = parcelBytes(aParcels) + block.uBytes;
    MessageBlock msg(kMessageHeaderLength + uBody);
    std::uint8_t* p = msg.data();
    // The header can be written first because it depends only on the sizes, not on the contents
    // that follow.
    putMessageHeader(p, uClass, uKind, uSessionNumber, uNonce, uRequestNumber, uCharset, uBody);
    p = copyParcels(p + kMessageHeaderLength, aParcels.first(uAt));
    // With a size of 0 the writer is not called, so a block that adds nothing need not supply one.
    // Otherwise it has to fill uBytes bytes from p: that many are counted in the header, and what
    // follows is placed after them however many it really wrote.
    if (block.uBytes != 0)
        block.fnWrite(p);
    copyParcels(p + block.uBytes, aParcels.subspan(uAt));
    return msg;
}

// Joins the two 16-bit halves of the length, which stand at separate offsets. A high half of
// 0x0001 and a low half of 0x0002 give 0x00010002, or 65538 body bytes. The result leaves out the
// message header, so a reader needs kMessageHeaderLength more for the whole message.
std::uint32_t MessageBodyLength(ByteView header) {
    // A header that is not complete gives 0, the same as a message with no parcels. A caller that
    // must tell these apart has to check the size itself.
    if (header.size() < kMessageHeaderLength)
        return 0;
    // The high half is widened to an unsigned 32-bit number before the shift; otherwise it would
    // be promoted to a signed int, and a half of 0x8000 or more would be shifted into the sign
    // bit.
    return (std::uint32_t{getU16(header, kOffBodyLengthHigh)} << 16) |
           getU16(header, kOffBodyLengthLow);
}

// Reads the lowest bit of the flags byte and ignores the others, so 0x01 and 0x03 both count as in
// a transaction. An incomplete header counts as not in one. The size test must stay on the left,
// as it guards the read of the flags byte.
bool inTransaction(ByteView header) {
    return header.size() >= kMessageHeaderLength && (header[kOffFlags] & 1) != 0;
}

// An incomplete header reads as request 0, so 0 here does not prove that the header carried it.
std::uint32_t messageRequestNumber(ByteView header) {
    return header.size() >= kMessageHeaderLength ? getU32(header, kOffRequestNumber) : 0;
}

// Follows the same rule as the request number: 0 stands for an incomplete header as well as for a
// stored 0.
std::uint32_t messageSessionNumber(ByteView header) {
    return header.size() >= kMessageHeaderLength ? getU32(header, kOffSessionNumber) : 0;
}

// Writes the length into an existing header in the split form that MessageBodyLength reads back:
// 65538 is stored as 1 in the high half and 2 in the low half. The other header fields keep their
// values. Unlike the readers above it makes no size test of its own, so the caller must pass a
// complete header.
void setMessageBodyLength(std::span<std::uint8_t> header, std::uint32_t uLength) {
    putU16(header, kOffBodyLengthHigh, static_cast<std::uint16_t>(uLength >> 16));
    putU16(header, kOffBodyLengthLow, static_cast<std::uint16_t>(uLength));
}

// A readable label for a message, kind first and then class: kind 5 with class 1 gives "Start
// Request". Numbers without a name still give text, such as "unknown Response". Too few bytes for
// a header give an empty string rather than an error.
std::string MessageTitle(ByteView message) {
    if (message.size() < kMessageHeaderLength)
        return "";
    std::string s(MessageKind(message[kOffKind]));
    s += ' ';
    // The top bit of the class byte is not part of the class number. Without the mask, 0x82 would
    // be looked up as 130 and come out as "unknown" instead of "Response".
    s += MessageClass(message[kOffClass] & 0x7Fu);
    return s;
}

// ---- parcels ---------------------------------------------------------------------------

void copyByteSlicesInto(std::span<std::uint8_t> dest, std::span<const ByteView> aParts) {
    // uPos is the number of bytes already filled. It never passes dest.size(), since each step
    // adds at most what is left, and so the unsigned subtraction below cannot wrap.
    std::size_t uPos = 0;
    for (ByteView part : aParts) {
        // What does not fit is dropped without a report: with 5 bytes of room and parts of 3 and 4
        // bytes, the second part gives only its first 2. Once the room is used up, later parts
        // copy 0 bytes. If the parts are shorter than dest, the bytes after them are left as they
        // were.
        const std::size_t n = std::min(part.size(), dest.size() - uPos);
        std::copy_n(part.begin(), n, dest.begin() + static_cast<std::ptrdiff_t>(uPos));
        uPos += n;
    }
}

// Makes one complete parcel by joining the body parts behind a header. The parts are only read, so
// they may be views of separate buffers, and an empty list gives a parcel that is just a header.
Bytes makeParcel(std::uint16_t uFlavor, std::span<const ByteView> aBodyParts) {
    std::size_t uBody = 0;
    for (ByteView part : aBodyParts)
        uBody += part.size();
    // The body size decides the length of the header, so the parts have to be added up before the
    // buffer can be sized. Allocating once for both means nothing is moved afterwards.
    Bytes parcel(parcelHeaderLengthForBody(uBody) + uBody);
    // The header's length is taken from the function that wrote it. It must agree with
    // parcelHeaderLengthForBody, used for the size above; then the rest of the buffer is exactly
    // uBody bytes and the copy below cuts nothing off.
    const std::size_t uHeader = putParcelHeader(parcel, uFlavor, uBody);
    copyByteSlicesInto(std::span(parcel).subspan(uHeader), aBodyParts);
    return parcel;
}

// Lets callers write the parts in braces. The span refers to the list's own storage, which lives
// until the call is over, and the parcel holds copies of the bytes, so nothing refers to the list
// afterwards.
Bytes makeParcel(std::uint16_t uFlavor, std::initializer_list<ByteView> aBodyParts) {
    return makeParcel(uFlavor, std::span<const ByteView>(aBodyParts.begin(), aBodyParts.size()));
}

// The form is told by a bit in the raw flavor, which is why the raw value is read here and not the
// cooked one. The header length and the place of the length field both follow from this answer.
bool isAPH(ByteView view) {
    return (rawParcelFlavor(view) & kParcelLongFormBit) != 0;
}
// Depends on the flavor only, not on whether the view has that many bytes. Callers compare the
// result with view.size() before they rely on the header.
std::size_t parcelHeaderLength(ByteView view) {
    return isAPH(view) ? kLongParcelHeaderLength : kShortParcelHeaderLength;
}

// The length as the parcel states it, header included: with a 4-byte header, a length of 14 means
// 10 body bytes. The long form keeps it as 32 bits at offset 4, the short form as 16 bits at
// offset 2. It is not compared with the view, so it may be larger than what is there or smaller
// than the header.
std::uint32_t parcelLength(ByteView view) {
    // Returning 0 for an incomplete header cannot be mistaken for a sound parcel, because a sound
    // length is at least that of the header. The callers' comparisons with the header length
    // therefore catch this case too.
    if (view.size() < parcelHeaderLength(view))
        return 0;
    return isAPH(view) ? getU32(view, 4) : getU16(view, 2);
}

namespace unchecked {

// Gives as much of the body as the view really holds and reports no error. With a 4-byte header, a
// stated length of 20 and a view of 12 bytes, the end is set to 12 and the body is the 8 bytes
// that are present. Use parcelBody where a cut-off parcel has to be refused.
ByteView constrainedParcelBody(ByteView view) {
    const std::size_t uHeader = parcelHeaderLength(view);
    const std::size_t uEnd = std::min<std::size_t>(parcelLength(view), view.size());
    // Covers a header with no body, a length shorter than the header and a header that is itself
    // cut off. It also keeps the subtraction in the next statement from wrapping.
    if (uEnd <= uHeader)
        return {};
    return view.subspan(uHeader, uEnd - uHeader);
}

// Signed on purpose: a parcel that states more than the view holds gives a negative number, for
// example 12 - 20 = -8. In unsigned arithmetic that would be a huge count of bytes remaining. For
// an incomplete header the length is 0, so the whole view counts as remaining.
std::int64_t remainingBytesAfterParcel(ByteView view) {
    return static_cast<std::int64_t>(view.size()) - static_cast<std::int64_t>(parcelLength(view));
}

// Two tests are needed. An incomplete header has length 0 and fails the first; a parcel that ends
// with the view or runs past it leaves 0 or less and fails the second. What comes after is not
// looked at, so true means only that some bytes follow.
bool hasNextParcel(ByteView view) {
    // A parcel shorter than its own header would make the next view the same
    // one again: there is no next parcel after it.
    return parcelLength(view) >= parcelHeaderLength(view) && remainingBytesAfterParcel(view) > 0;
}

// Steps over the current parcel. An empty view marks the end, so a loop can run until the result
// is empty.
ByteView nextParcel(ByteView view) {
    if (!hasNextParcel(view))
        return {};
    // The start is inside the view here, because hasNextParcel found at least one byte after the
    // parcel; without that, subspan could be given a start past the end.
    return view.subspan(parcelLength(view));
}

// Looks ahead without moving the caller's view. The 0 for no next parcel is a number that has no
// name in FLAVOR.
std::uint16_t peekNextCookedParcelFlavor(ByteView view) {
    return hasNextParcel(view) ? cookedParcelFlavor(nextParcel(view)) : 0;
}

}  // namespace unchecked

// Decides whether the first parcel in the view is whole; bytes after it are not looked at. The
// three tests build on each other: the header must be complete before its length can be read, the
// length must cover the header, and only then is it compared with the bytes present. A pass means
// that the body can be cut out without further tests.
Status checkParcel(ByteView view, const ErrorOrigin& origin) {
    const std::size_t uHeader = parcelHeaderLength(view);
    if (view.size() < uHeader) {
        // The flavor is named only if its two bytes are there; with fewer the name is left blank
        // and the message gives just the sizes.
        return fail(makeDriverError(
            origin, std::nullopt,
            "Malformed message: %v-byte parcel header %v truncated to %v bytes", uHeader,
            view.size() >= 2 ? flavorName(rawParcelFlavor(view)) : "", view.size()));
    }
    const std::uint32_t uLength = parcelLength(view);
    // A length that does not cover its own header would give a negative body size, and a length of
    // 0 would keep a walk on the same parcel for ever.
    if (uLength < uHeader) {
        return fail(makeDriverError(
            origin, std::nullopt,
            "Malformed message: parcel %v %v has length %v, shorter than its "
            "%v-byte header",
            flavorName(rawParcelFlavor(view)), cookedParcelFlavor(view), uLength, uHeader));
    }
    // A length equal to the view's size is fine: that is the last parcel of the message.
    if (uLength > view.size()) {
        return fail(makeDriverError(
            origin, std::nullopt,
            "Malformed message: parcel %v %v of length %v runs past the end of "
            "the message body (%v bytes remain)",
            flavorName(rawParcelFlavor(view)), cookedParcelFlavor(view), uLength, view.size()));
    }
    return ok();
}

// The checked counterpart of unchecked::constrainedParcelBody: a malformed parcel is an error here
// instead of a shorter body. A parcel that is only a header gives an empty body and no error. The
// result is a view into the same bytes, not a copy.
Result<ByteView> parcelBody(ByteView view, const ErrorOrigin& origin) {
    if (auto st = checkParcel(view, origin); !st)
        return fail(st.error());
    // Neither the start nor the subtraction can go wrong here, since checkParcel has shown that
    // header length <= parcel length <= view size.
    return view.subspan(parcelHeaderLength(view), parcelLength(view) - parcelHeaderLength(view));
}

namespace {

// Checks each parcel from the view to the end and hands it to fn.
template <class F>
Status walkParcels(ByteView view, const ErrorOrigin& origin, F&& fn) {
    // The walk ends well only when the parcels use up the view exactly. Leftover bytes too few for
    // a header are not skipped; they are taken as another parcel and refused. An empty view passes
    // without a call to fn.
    while (!view.empty()) {
        // A frame is whole exactly when checkParcel passes; its error tells why not.
        const ParcelFrame frame = parcelFrame(view);
        // The quick test is made for each parcel, and the error text is put together only when it
        // fails, by running the full check on the same bytes.
        if (!frame.bWhole) [[unlikely]]
            return checkParcel(view, origin);
        // The parcels are handed over as they are reached, so fn may have seen several before a
        // later one turns out to be malformed. Whatever it gathered must be dropped when the walk
        // fails. The view it gets runs to the end of the message, not just to the end of the
        // parcel.
        fn(view, frame);
        // A whole frame has at least its header's length, so this always moves forward and the
        // loop comes to an end.
        view = view.subspan(frame.uLength);
    }
    return ok();
}

// The part of a message after its header. The length stated in the header is not consulted:
// everything behind it counts as body, so the caller must pass a view that ends where the message
// ends. A message of exactly the header's size gives an empty body and no error.
Result<ByteView> messageBody(ByteView message, const ErrorOrigin& origin) {
    if (message.size() < kMessageHeaderLength) {
        return fail(makeDriverError(
            origin, std::nullopt,
            "Malformed message: %v bytes is shorter than the %v-byte message header",
            message.size(), kMessageHeaderLength));
    }
    return message.subspan(kMessageHeaderLength);
}

}  // namespace

// Collects the parcels from a place within a message to its end. Each view starts at its parcel's
// header and runs on to the end of the input, so the parcel's own extent still has to come from
// its length, as parcelBody does. The rule about ENDREQUEST is not applied here. An error gives up
// the whole list, including the parcels that were sound.
Result<std::vector<ByteView>> getParcelHeadersFromCurrent(ByteView view,
                                                          const ErrorOrigin& origin) {
    std::vector<ByteView> aViews;
    if (auto st =
            walkParcels(view, origin, [&](ByteView v, const ParcelFrame&) { aViews.push_back(v); });
        !st)
        return fail(st.error());
    return aViews;
}

// Tells whether a response may end right after a parcel of this flavor. The listed ones hold row
// data or describe data, and something else has to come between them and the ENDREQUEST. Other
// flavors allow it, and so does 0, which stands for no parcel before: a message made up of a lone
// ENDREQUEST passes.
bool endRequestMayFollow(std::uint16_t uFlavor) {
    switch (uFlavor) {
        case PCLRECORD:
        case PCLMULTIPARTRECORD:
        case PCLENDMULTIPARTRECORD:
        case PCLDATAINFO:
        case PCLDATAINFOX:
        case PCLPREPINFO:
        case PCLPREPINFOX:
        case PCLSTATEMENTINFOEND:
            return false;
        default:
            return true;
    }
}

namespace {

// The one walk over a message's parcels: each parcel checked and handed to fn, then the
// message's rule for its ENDREQUEST, so that every reader of a message refuses the same.
template <class F>
Result<MessageParcels> walkMessageParcels(ByteView message, const ErrorOrigin& origin, F&& fn) {
    // Without a complete header there is no body to walk, so the error is returned before fn has
    // been called.
    auto body = messageBody(message, origin);
    if (!body)
        return fail(body.error());
    MessageParcels out;
    // The start of the body is kept so that a caller can go through the checked parcels again
    // later. It views the caller's message, and for a message with no parcels it is empty.
    out.first = *body;
    // An ENDREQUEST ends the response: a damaged reply brings one before the end of its
    // message, or where a row belongs, and its rows would end early as though the response
    // were complete. The last two flavors are all the check needs of the walk.
    std::size_t uEndRequests = 0;
    // 0 means that no parcel has been seen yet. For a message with a single parcel uBeforeLast is
    // still 0 at the end, which endRequestMayFollow accepts.
    std::uint16_t uLast = 0;
    std::uint16_t uBeforeLast = 0;
    auto st = walkParcels(*body, origin, [&](ByteView view, const ParcelFrame& frame) {
        // The older value has to be moved on before uLast is overwritten, or both would hold the
        // current flavor.
        uBeforeLast = uLast;
        uLast = frame.uFlavor;
        // The comparison adds 1 or 0. A count is kept, not just a flag, so that two in a row can
        // be refused even though the last parcel is then still an ENDREQUEST.
        uEndRequests += frame.uFlavor == PCLENDREQUEST;
        // Stays set once either flavor has been met. This is only noted for the caller: a message
        // that reports a failure is well formed and the walk goes on.
        out.bFailure = out.bFailure || frame.uFlavor == PCLFAILURE || frame.uFlavor == PCLERROR;
        fn(view);
    });
    // A malformed parcel is reported ahead of the ENDREQUEST rule, because the last two flavors
    // mean nothing for a walk that broke off.
    if (!st)
        return fail(st.error());
    out.bEndRequest = uEndRequests != 0;
    // Flavors 8, 10, 11, 12 pass: one ENDREQUEST, last, after 11. Flavors 8, 10, 12 are refused,
    // since 10 is a record; 12, 11 because the last is 11; and 11, 12, 12 because there are two. A
    // message without an ENDREQUEST skips the rule and is returned with bEndRequest false, so the
    // caller can tell that the end has not been seen.
    if (out.bEndRequest && (uEndRequests != 1 || uLast != PCLENDREQUEST ||
                            !endRequestMayFollow(uBeforeLast))) [[unlikely]]
        return fail(makeDriverError(origin, std::nullopt, kUnexpectedResponseParcel,
                                    flavorName(PCLENDREQUEST), PCLENDREQUEST));
    return out;
}

}  // namespace

// Runs the checks and returns the summary without building a list, for callers that go through the
// parcels themselves. The empty function is there because the walk needs something to call.
Result<MessageParcels> checkMessageParcels(ByteView message, const ErrorOrigin& origin) {
    return walkMessageParcels(message, origin, [](ByteView) {});
}

// Like getParcelHeadersFromCurrent, but starts from the message header and applies the ENDREQUEST
// rule as well. The summary from the walk is dropped; a caller that needs its flags should use
// checkMessageParcels.
Result<std::vector<ByteView>> getParcelHeadersFromMessage(ByteView message,
                                                          const ErrorOrigin& origin) {
    std::vector<ByteView> aViews;
    auto walked = walkMessageParcels(message, origin, [&](ByteView v) { aViews.push_back(v); });
    if (!walked)
        return fail(walked.error());
    return aViews;
}

// ---- parcel-body cursor -----------------------------------------------------------------

bool ParcelCursor::take(std::size_t n) {
    // The gate that the reads below go through. It does not move the position, so each reader does
    // that itself after a success. The flag, once set, stays: after a failed 4-byte read with 3
    // bytes left, a 1-byte read fails too, though a byte is there. A caller can thus read a run of
    // fields and look at the flag once. Comparing n with what remains, instead of adding it to the
    // position, keeps a very large n from wrapping.
    if (m_bOverrun || remaining() < n) {
        m_bOverrun = true;
        return false;
    }
    return true;
}

// A 0 may be a stored byte or a failed read; only the overrun flag tells which. The same goes for
// the wider reads below.
std::uint8_t ParcelCursor::consumeByte() {
    if (!take(1))
        return 0;
    return m_aby[m_uPos++];
}

// Two bytes, high one first: 0x01 0x00 gives 256. With a single byte left nothing is taken, and
// the position stays where it was.
std::uint16_t ParcelCursor::consumeShort() {
    if (!take(2))
        return 0;
    const std::uint16_t u = getU16(m_aby, m_uPos);
    m_uPos += 2;
    return u;
}

// Takes all four bytes or none, so a cut-off field never gives a number made from part of its
// bytes.
std::uint32_t ParcelCursor::consumeInt() {
    if (!take(4))
        return 0;
    const std::uint32_t u = getU32(m_aby, m_uPos);
    m_uPos += 4;
    return u;
}

// Like the narrower reads, this moves on only after the full eight bytes have been found to be
// there.
std::uint64_t ParcelCursor::consumeLong() {
    if (!take(8))
        return 0;
    const std::uint64_t u = getU64(m_aby, m_uPos);
    m_uPos += 8;
    return u;
}

// Returns a view into the parcel body, so it is valid only as long as the bytes the cursor was
// given. Asking for 0 bytes succeeds with an empty view unless an earlier read has failed; an
// empty result alone is therefore no sign of an overrun.
ByteView ParcelCursor::consumeBytes(std::size_t n) {
    if (!take(n))
        return {};
    ByteView v = m_aby.subspan(m_uPos, n);
    m_uPos += n;
    return v;
}

// Skipping more than is left does not stop at the end: the position stays put, the flag is set,
// and later reads fail.
void ParcelCursor::skip(std::size_t n) {
    if (take(n))
        m_uPos += n;
}

// Reads a 16-bit byte count and then that many bytes: 00 03 41 42 43 gives "ABC". The count is in
// bytes, not characters, and the bytes are copied with no change of character set. The string owns
// its copy and may outlive the parcel.
std::string ParcelCursor::deserializeVarchar() {
    const std::uint16_t uLength = consumeShort();
    // If the count itself could not be read it is 0, and this call still fails because the flag is
    // already set. A count larger than what is left gives an empty string, not the part that was
    // there.
    ByteView v = consumeBytes(uLength);
    return std::string(v.begin(), v.end());
}

// ---- dumps -------------------------------------------------------------------------------

Bytes maskSecretsForDump(ByteView message) {
    // The masking is done on a copy, so the message that is sent or has been received keeps its
    // real contents.
    Bytes copy(message.begin(), message.end());
    // A message with no bytes after its header has nothing to mask. A protected one is returned as
    // it stands, since its body is not walked as plain parcels. The size test comes first and so
    // guards the read of the class byte.
    if (copy.size() <= kMessageHeaderLength || (copy[kOffClass] & kMessageProtectedBit) != 0)
        return copy;
    std::span<std::uint8_t> view = std::span(copy).subspan(kMessageHeaderLength);
    // A tolerant walk, unlike walkParcels: a dump is wanted for malformed messages too, so it
    // stops without an error where the parcels no longer make sense. Bytes from there on stay as
    // they are.
    while (view.size() >= parcelHeaderLength(view)) {
        const std::size_t uHeader = parcelHeaderLength(view);
        const std::size_t uLength = parcelLength(view);
        // Such a length would leave the walk stuck or moving to a place inside the header, and the
        // range to fill below could end before it starts.
        if (uLength < uHeader)
            break;
        // A parcel that runs past the end is cut to the bytes present, so a logon parcel of which
        // only a part is there still has that part masked. With the tests above, uHeader <= uEnd
        // <= view.size() holds.
        const std::size_t uEnd = std::min(uLength, view.size());
        if (cookedParcelFlavor(view) == PCLLOGON) {
            // Only the body is overwritten, byte for byte. The header keeps the flavor and the
            // length, and the copy keeps its size, so the dump can still be read parcel by parcel.
            std::fill(view.begin() + static_cast<std::ptrdiff_t>(uHeader),
                      view.begin() + static_cast<std::ptrdiff_t>(uEnd), std::uint8_t{'*'});
        }
        // The last parcel, or one that was cut short, ends the walk. Past this point uEnd equals
        // the parcel's stated length, so the next view starts at the next header.
        if (uEnd >= view.size())
            break;
        view = view.subspan(uEnd);
    }
    return copy;
}

}  // namespace quendralsql
