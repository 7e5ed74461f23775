// The Kerberos mechanism over a stand-in provider library (tests/src/fakes/fake_gssapi.c)
// that lacks some entry points: loading and binding, token framing and the context legs,
// message protection, names, logon data and status texts. The real library and KDC are
// exercised end to end in tests/e2e/test_krb5_logon.cpp.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "gssp2gss/gss_internal.h"
#include "gssp2gss/gss_mech.h"
#include "test_secinit_fixture.h"

namespace {

using Bytes = std::vector<unsigned char>;

const std::string kFake = QSQL_FAKE_GSSAPI;

// Builds the 16-byte token header with multi-byte fields in big-endian order: length in bytes 4 to
// 7, caps in 9 to 12, right behind the flag byte at 8. A length of 6 gives 0, 0, 0, 6. Bytes 13 to
// 15 stay zero, which the mechanism insists on. Byte 3 is set to 1 as in a server's token, so a
// test that expects a client token sets it back to 0.
Bytes Header(unsigned char type, unsigned char seq, std::uint32_t length, std::uint32_t caps,
             unsigned char version = 2, unsigned char flag = 1) {
    Bytes h(16, 0);
    h[0] = version;
    h[1] = type;
    h[2] = seq;
    h[3] = 1;
    h[4] = static_cast<unsigned char>(length >> 24);
    h[5] = static_cast<unsigned char>(length >> 16);
    h[6] = static_cast<unsigned char>(length >> 8);
    h[7] = static_cast<unsigned char>(length);
    h[8] = flag;
    h[9] = static_cast<unsigned char>(caps >> 24);
    h[10] = static_cast<unsigned char>(caps >> 16);
    h[11] = static_cast<unsigned char>(caps >> 8);
    h[12] = static_cast<unsigned char>(caps);
    return h;
}

// The length field counts the body only: "W:hi" gives a length of 4 in a token of 20 bytes. Tests
// that need a wrong length change the finished token.
Bytes Token(unsigned char type, unsigned char seq, std::uint32_t caps, const std::string& body,
            unsigned char version = 2, unsigned char flag = 1) {
    Bytes t = Header(type, seq, static_cast<std::uint32_t>(body.size()), caps, version, flag);
    t.insert(t.end(), body.begin(), body.end());
    return t;
}

// Copies the bytes out before the framework's release frees them. A descriptor that was never
// filled ({0, nullptr}) gives an empty vector, so callers can use this after failed calls too.
Bytes Take(qngss_buffer_desc& b) {
    Bytes out(static_cast<unsigned char*>(b.value),
              static_cast<unsigned char*>(b.value) + b.length);
    gssp_release_buffer(nullptr, &b);
    return out;
}

// Keeps embedded zero bytes, which the trailer checks need. `from` must not exceed the size: 16
// skips one header, 32 skips an outer header and the one nested behind it.
std::string Text(const Bytes& b, std::size_t from = 0) {
    return std::string(b.begin() + static_cast<std::ptrdiff_t>(from), b.end());
}

class Gssp2gss : public secinit_test::SecInitTest {
protected:
    // The provider is reset and the mechanism's init function registered before Configure runs,
    // because configuring the framework also configures the mechanism and loads the library named
    // by the variable.
    void SetUp() override {
        SecInitTest::SetUp();
        gssp2gss::ResetProviderForTests();
        qngss_init::SetVectorEntryForTests("gssp2gss_init", gssp2gss_init);
        Configure(kFake.c_str());
    }
    // Handles go before the provider is reset, since credential and context hold names that the
    // provider library made and has to free. Some tests call TearDown and SetUp in mid-body to
    // start afresh. That relies on each release call clearing its handle, as GSS-API release
    // routines do: Init imports the target again only when m_pTarget is null.
    void TearDown() override {
        for (qngss_name_t* n : {&m_pUser, &m_pTarget}) {
            if (*n != nullptr) {
                OM_uint32 minor = 0;
                gssp2gss_release_name(&minor, n);
            }
        }
        if (m_pCtx != nullptr) {
            OM_uint32 minor = 0;
            gssp2gss_delete_sec_context(&minor, &m_pCtx, nullptr);
        }
        if (m_pCred != nullptr) {
            OM_uint32 minor = 0;
            gssp2gss_release_cred(&minor, &m_pCred);
        }
        gssp2gss::ResetProviderForTests();
        ::unsetenv(GSSP2GSS_LIBRARY_ENV);
        SecInitTest::TearDown();
    }

    // Configures the framework (and so the mechanism) with the variable set or unset.
    void Configure(const char* pszLibrary) {
        if (pszLibrary != nullptr) {
            ::setenv(GSSP2GSS_LIBRARY_ENV, pszLibrary, 1);
        } else {
            ::unsetenv(GSSP2GSS_LIBRARY_ENV);
        }
        OM_uint32 minor = 0;
        // A failed ASSERT returns from Configure only. When googletest itself calls SetUp, it then
        // skips the test body.
        ASSERT_EQ(ConfigureClient(&minor), 0u) << std::hex << minor;
    }

    // Runs configure once more over the configured framework.
    OM_uint32 Reconfigure(const char* pszLibrary, OM_uint32* pMinor, std::string* pText) {
        // Without the reset the provider bound by SetUp would still be in place, and the call
        // below would not show a fresh load.
        gssp2gss::ResetProviderForTests();
        if (pszLibrary != nullptr) {
            ::setenv(GSSP2GSS_LIBRARY_ENV, pszLibrary, 1);
        } else {
            ::unsetenv(GSSP2GSS_LIBRARY_ENV);
        }
        qngss_buffer_desc info{0, nullptr};
        // The load lines are read from the info buffer. If configure leaves it empty, the
        // mechanism's own status text is used, so *pText has the messages in either case.
        const OM_uint32 major = gssp2gss_configure(pMinor, 1, nullptr, &info);
        *pText = info.value != nullptr ? std::string(static_cast<char*>(info.value), info.length)
                                       : gssp2gss::StatusText();
        gssp_release_buffer(nullptr, &info);
        return major;
    }

    // Uses EXPECT because ASSERT macros work only in functions that return void. On failure the
    // name stays null. The caller owns the result.
    static qngss_name_t Name(const std::string& s, qngss_OID type) {
        qngss_buffer_desc b{s.size(), const_cast<char*>(s.data())};
        qngss_name_t n = nullptr;
        EXPECT_EQ(gssp_import_name(nullptr, &b, type, &n), 0u);
        return n;
    }

    // Overwrites m_pUser without releasing it, so a test that calls this again must release the
    // earlier name first. The text starts with the principal, and properties such as user= and
    // profile= may follow.
    OM_uint32 Acquire(const std::string& sLogdata, OM_uint32* pMinor) {
        m_pUser = Name(sLogdata, GSS_C_NT_QNAT_MECHDATA_ISO8859_1);
        return gssp2gss_acquire_cred(pMinor, m_pUser, 0, nullptr, QNGSS_C_INITIATE, &m_pCred,
                                     nullptr, nullptr);
    }

    // Runs one client leg. An empty input is passed as a null buffer, which is how the first call
    // looks. Without an earlier Acquire, m_pCred is null and the leg runs with no explicit
    // credential. The target is imported once and reused for later legs; its mixed-case host lets
    // a test see the lower-casing.
    OM_uint32 Init(const Bytes& input, Bytes* pOutput, OM_uint32* pMinor) {
        if (m_pTarget == nullptr) {
            m_pTarget = Name("QUENDRAL/DB1.Example.Com", GSS_C_NT_HOSTBASED_SERVICE);
        }
        qngss_buffer_desc in{input.size(), const_cast<unsigned char*>(input.data())};
        qngss_buffer_desc out{0, nullptr};
        const OM_uint32 major = gssp2gss_init_sec_context(
            pMinor, m_pCred, &m_pCtx, m_pTarget, nullptr, 0, 0, nullptr,
            input.empty() ? nullptr : &in, nullptr, &out, nullptr, nullptr);
        // Taken whatever the major status, so a failed leg leaks no output and the test can check
        // that nothing was sent.
        Bytes got = Take(out);
        if (pOutput != nullptr) {
            *pOutput = got;
        }
        return major;
    }

    // Turns a failed call into "major N" instead of an assertion, so callers compare one string
    // for known and unknown codes alike.
    static std::string Display(OM_uint32 status) {
        OM_uint32 minor = 0;
        OM_uint32 context = 0;
        qngss_buffer_desc text{0, nullptr};
        const OM_uint32 major =
            gssp2gss_display_status(&minor, status, QNGSS_C_MECH_CODE, nullptr, &context, &text);
        if (major != 0) {
            return "major " + std::to_string(major);
        }
        const Bytes b = Take(text);
        return Text(b);
    }

    // Owned by the fixture; null means not created or already released.
    qngss_name_t m_pUser = nullptr;
    qngss_name_t m_pTarget = nullptr;
    qngss_cred_id_t m_pCred = nullptr;
    qngss_ctx_id_t m_pCtx = nullptr;
};

// Checks the exact text: one line for the event and one for the path, each with the warning prefix
// and a closing newline.
TEST_F(Gssp2gss, LoadsTheLibraryNamedByTheVariableAndKeepsItsLoadLines) {
    OM_uint32 minor = 0;
    std::string text;
    ASSERT_EQ(Reconfigure(kFake.c_str(), &minor, &text), 0u);
    EXPECT_EQ(minor, GSSP2GSS_MIN_SUCCESS);
    EXPECT_EQ(text,
              "ConfigureWarning: gssp2gss: Loaded Kerberos provider library\n"
              "ConfigureWarning: gssp2gss: " +
                  kFake + "\n");
}

TEST_F(Gssp2gss, FindsTheDistributionLibraryByItsSoname) {
    // No configured path exists where the distribution keeps the library only on the
    // loader's search path; a variable naming a missing file is passed over silently.
    for (const char* env : {static_cast<const char*>(nullptr), "/nonexistent/libgssapi.so"}) {
        OM_uint32 minor = 0;
        std::string text;
        ASSERT_EQ(Reconfigure(env, &minor, &text), 0u) << text;
        EXPECT_EQ(text,
                  "ConfigureWarning: gssp2gss: Loaded Kerberos provider library\n"
                  "ConfigureWarning: gssp2gss: libgssapi_krb5.so.2\n");
        EXPECT_NE(gssp2gss::sys().ftn_gssp_get_mic, nullptr);
    }
}

// The provider library is loaded by an absolute path or by a bare name the
// loader looks up on the system's search path, never by a relative path: a
// library planted under the current directory stays unloaded (its constructor
// never runs), whether the variable or the configuration names it, and the
// load status says why.
TEST_F(Gssp2gss, ProviderLibraryByARelativePathIsRefused) {
    ::unsetenv("QSQL_PLANTED_MECH_RAN");
    const std::string work = TempPath("krb5cwd");
    std::filesystem::create_directories(work + "/sub");
    std::filesystem::copy_file(QSQL_PLANTED_MECH, work + "/sub/libplanted.so",
                               std::filesystem::copy_options::overwrite_existing);
    // Finds the Kerberos entry by its OID, so that the loop below can replace the list of
    // libraries the configuration names. An entry may have no OID string, hence the null check
    // before strcmp.
    MechInfo_t* pKrb5 = nullptr;
    for (OM_uint32 i = 0; i < MechCount; ++i) {
        if (pMechInfo[i].pszMechOidString != nullptr &&
            std::strcmp(pMechInfo[i].pszMechOidString, "1.2.840.113554.1.2.2") == 0) {
            pKrb5 = &pMechInfo[i];
        }
    }
    ASSERT_NE(pKrb5, nullptr);
    // The relative paths below resolve only from the work directory, so without this change a
    // library that fails to load would prove nothing.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(work);
    // Each spelling contains a slash but does not start with one. The loader would take such a
    // name relative to the current directory instead of searching its path.
    for (const char* path : {"sub/libplanted.so", "./sub/libplanted.so", "sub/../sub/libplanted.so"}) {
        for (const bool bConfigured : {false, true}) {
            SCOPED_TRACE(std::string(path) + (bConfigured ? " configured" : " in the variable"));
            char* apszRequired[] = {const_cast<char*>(path)};
            const OM_uint32 savedCount = pKrb5->RequiredLibCount;
            char** const ppSaved = pKrb5->ppRequiredLib;
            // For the configured case the variable is unset in Reconfigure, so the path has just
            // one source in each run.
            if (bConfigured) {
                pKrb5->RequiredLibCount = 1;
                pKrb5->ppRequiredLib = apszRequired;
            }
            OM_uint32 minor = 0;
            std::string text;
            const OM_uint32 major = Reconfigure(bConfigured ? nullptr : path, &minor, &text);
            // Put back right after the call and before the checks, because apszRequired lives only
            // for this iteration and the mechanism table must not keep a pointer to it.
            pKrb5->RequiredLibCount = savedCount;
            pKrb5->ppRequiredLib = ppSaved;
            // The distribution's library by its name, in its place.
            EXPECT_EQ(major, 0u) << text;
            EXPECT_EQ(text,
                      "ConfigureWarning: gssp2gss: Kerberos provider library path is not "
                      "absolute; not loaded\n"
                      "ConfigureWarning: gssp2gss: " + std::string(path) + "\n"
                      "ConfigureWarning: gssp2gss: Loaded Kerberos provider library\n"
                      "ConfigureWarning: gssp2gss: libgssapi_krb5.so.2\n");
            // The planted library's constructor would set this variable. It was cleared at the
            // start, so null means the constructor did not run.
            EXPECT_EQ(std::getenv("QSQL_PLANTED_MECH_RAN"), nullptr);
        }
    }
    // A bare name is the loader's to find, not the current directory's.
    std::filesystem::copy_file(QSQL_PLANTED_MECH, work + "/libplanted.so",
                               std::filesystem::copy_options::overwrite_existing);
    OM_uint32 minor = 0;
    std::string text;
    // The copy now lies directly in the current directory. The name has no slash, so it is not
    // refused as relative and no "not absolute" line appears. The loader does not find it, and the
    // distribution's library is used.
    EXPECT_EQ(Reconfigure("libplanted.so", &minor, &text), 0u) << text;
    EXPECT_EQ(text, "ConfigureWarning: gssp2gss: Loaded Kerberos provider library\n"
                    "ConfigureWarning: gssp2gss: libgssapi_krb5.so.2\n");
    ASSERT_EQ(Reconfigure("libgssapi_krb5.so.2", &minor, &text), 0u) << text;
    EXPECT_EQ(text, "ConfigureWarning: gssp2gss: Loaded Kerberos provider library\n"
                    "ConfigureWarning: gssp2gss: libgssapi_krb5.so.2\n");
    EXPECT_EQ(std::getenv("QSQL_PLANTED_MECH_RAN"), nullptr);
    std::filesystem::current_path(before);
    // With RTLD_NOLOAD, dlopen returns a handle only for a library already in the process, so null
    // shows that none of the runs left it loaded.
    EXPECT_EQ(dlopen((work + "/sub/libplanted.so").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(Gssp2gss, MissingEntriesAnswerUnavailableAndOnlyThose) {
    OM_uint32 minor = 0;
    ASSERT_EQ(Acquire("alice@R", &minor), 0u) << std::hex << minor;
    Bytes out;
    // Opens a context first, so that the calls below get a real handle and can fail only for the
    // missing entry.
    ASSERT_EQ(Init({}, &out, &minor), QNGSS_S_CONTINUE_NEEDED);
    qngss_buffer_desc msg{2, const_cast<char*>("hi")};
    qngss_buffer_desc tok{0, nullptr};
    OM_uint32 time = 0;
    // The calls run while the array is initialised, in the order written, and share one minor. The
    // minor check after the loop therefore sees the value left by the last call, indicate_mechs.
    const struct {
        const char* name;
        OM_uint32 major;
    } missing[] = {
        {"get_mic", gssp2gss_get_mic(&minor, m_pCtx, 0, &msg, &tok)},
        {"context_time", gssp2gss_context_time(&minor, m_pCtx, &time)},
        {"inquire_context", gssp2gss_inquire_context(&minor, m_pCtx, nullptr, nullptr, nullptr,
                                                     nullptr, nullptr, nullptr, nullptr)},
        {"export_name", gssp2gss_export_name(&minor, m_pUser, &tok)},
        {"indicate_mechs", gssp2gss_indicate_mechs(&minor, nullptr)},
    };
    for (const auto& m : missing) {
        EXPECT_EQ(m.major, QNGSS_S_UNAVAILABLE) << m.name;
    }
    EXPECT_EQ(minor, QNGSS_MIN_MECH_FUNCTION_NOT_AVAILABLE);
    // The entries the library has work: wrap frames the system token.
    int conf = 0;
    ASSERT_EQ(gssp2gss_wrap(&minor, m_pCtx, 1, 7, &msg, &conf, &tok), 0u);
    const Bytes wrapped = Take(tok);
    Bytes expected = Token(GSSP2GSS_ENCRYPTMSG, GSSP2GSS_NOTAPPLICABLE, 0, "W:hi");
    expected[3] = 0;  // sent by the client
    EXPECT_EQ(wrapped, expected);
}

TEST_F(Gssp2gss, ContextLegsFrameTokensAndSendLogonDataAfterTheApRep) {
    OM_uint32 minor = 0;
    ASSERT_EQ(Acquire("alice@R user=bob profile=p1", &minor), 0u) << std::hex << minor;
    Bytes first;
    ASSERT_EQ(Init({}, &first, &minor), QNGSS_S_CONTINUE_NEEDED);
    // Length 6 is the size of "AP-REQ". Caps 2 is the bit by which the client offers logon data;
    // ServerAnswersThatEndTheExchange shows what happens when the server does not return it.
    Bytes expected = Header(1, 1, 6, 2);
    expected[3] = 0;
    expected.insert(expected.end(), {'A', 'P', '-', 'R', 'E', 'Q'});
    EXPECT_EQ(first, expected);
    // RTLD_NOLOAD returns the copy the mechanism already uses, so dlsym reads the very variables
    // its calls have set. It also adds a reference, which dlclose drops below.
    auto* fake = dlopen(kFake.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(fake, nullptr);
    // Only the principal reaches the library. The user= and profile= parts are held back for the
    // logon data message.
    EXPECT_STREQ(static_cast<const char*>(dlsym(fake, "fake_last_cred_name")), "alice@R");
    EXPECT_STREQ(static_cast<const char*>(dlsym(fake, "fake_last_target_name")),
                 "QUENDRAL/db1.example.com");
    // Init passes 0 as the requested flags, so the mechanism itself must have added mutual
    // authentication.
    EXPECT_NE(
        *static_cast<const OM_uint32*>(dlsym(fake, "fake_last_req_flags")) & QNGSS_C_MUTUAL_FLAG,
        0u);
    dlclose(fake);

    Bytes logdata;
    ASSERT_EQ(Init(Token(2, 1, 2, "AP-REP"), &logdata, &minor), 0u) << std::hex << minor;
    EXPECT_EQ(minor, GSSP2GSS_MIN_SUCCESS);
    // Two nested headers of 16 bytes each come before the text, and the reads below need them
    // both.
    ASSERT_GE(logdata.size(), 32u);
    tokenHdr_s outer{};
    GSSP2GSS_INT_ExtractHeader(logdata.data(), &outer);
    EXPECT_EQ(outer.MsgType, 1);
    EXPECT_EQ(outer.ByteVar, GSSP2GSS_LOGDATAMSG);
    // The outer length covers the inner header as well. Here the wrapped text is 22 bytes, so the
    // inner token is 38 bytes and the whole output 54.
    EXPECT_EQ(outer.ulMsgLength, logdata.size() - 16);
    tokenHdr_s inner{};
    GSSP2GSS_INT_ExtractHeader(logdata.data() + 16, &inner);
    EXPECT_EQ(inner.MsgType, GSSP2GSS_ENCRYPTMSG);
    EXPECT_EQ(Text(logdata, 32), "W:user=bob profile=p1 ");

    // Properties of a complete context come from the source principal, which this
    // library cannot tell (no inquire_context).
    qngss_buffer_desc props{0, nullptr};
    EXPECT_EQ(gssp2gss_inquire_properties_for_user(&minor, m_pCtx, &props), QNGSS_S_UNAVAILABLE);
}

// A negotiation hands its own names to the mechanism and releases them itself: the system
// names the mechanism imports for them belong to its credential and context, which release
// them.
TEST_F(Gssp2gss, SystemNamesImportedForAnotherMechanismsNamesAreReleased) {
    auto* fake = dlopen(kFake.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(fake, nullptr);
    const int* pLive = static_cast<const int*>(dlsym(fake, "fake_live_names"));
    ASSERT_NE(pLive, nullptr);
    // The test compares against this starting count instead of zero, so names that are already
    // alive do not matter. pLive points into the library, so the handle is closed only after the
    // last read.
    const int nBefore = *pLive;
    OM_uint32 minor = 0;
    ASSERT_EQ(Acquire("alice@R", &minor), 0u) << std::hex << minor;
    Bytes first;
    ASSERT_EQ(Init({}, &first, &minor), QNGSS_S_CONTINUE_NEEDED);
    // the framework's release, which knows nothing of system names
    for (qngss_name_t* n : {&m_pUser, &m_pTarget})
        EXPECT_EQ(gssp_release_name(nullptr, n), 0u);
    // The framework's names are already gone here. The system names must be freed by these two
    // calls, from the context and the credential that own them.
    EXPECT_EQ(gssp2gss_delete_sec_context(&minor, &m_pCtx, nullptr), 0u);
    EXPECT_EQ(gssp2gss_release_cred(&minor, &m_pCred), 0u);
    EXPECT_EQ(*pLive, nBefore);
    dlclose(fake);
}

TEST_F(Gssp2gss, ConfirmationCompletesOnlyAfterTheSystemAcceptedTheApRep) {
    OM_uint32 minor = 0;
    Bytes out;
    ASSERT_EQ(Init({}, &out, &minor), QNGSS_S_CONTINUE_NEEDED);
    // A server that confirms without proving itself: refused, the context stays open.
    EXPECT_EQ(Init(Token(2, GSSP2GSS_CONFMSG, 0, ""), &out, &minor), QNGSS_S_DEFECTIVE_TOKEN);
    EXPECT_EQ(minor, GSSP2GSS_MIN_BAD_TOKEN);
    qngss_buffer_desc props{0, nullptr};
    ASSERT_EQ(gssp2gss_inquire_properties_for_user(&minor, m_pCtx, &props), 0u);
    EXPECT_EQ(props.length, 0u) << "an incomplete context has no properties";
    // The AP-REP in a continuation token, then the confirmation.
    ASSERT_EQ(Init(Token(2, GSSP2GSS_CONTMSG, 0, "AP-REP"), &out, &minor), 0u);
    EXPECT_TRUE(out.empty());
    // The same bytes that were refused above now pass, because the system library has accepted the
    // AP-REP in between.
    ASSERT_EQ(Init(Token(2, GSSP2GSS_CONFMSG, 0, ""), &out, &minor), 0u);
    EXPECT_EQ(minor, GSSP2GSS_MIN_SUCCESS);
    EXPECT_TRUE(out.empty());
}

TEST_F(Gssp2gss, ServerAnswersThatEndTheExchange) {
    // A minor of 0 means that the value is not checked. The refused ticket expects the provider
    // library's own minor, handed through unchanged.
    struct Case {
        const char* what;
        const char* logdata;  // nullptr: no credential
        Bytes answer;
        OM_uint32 major;
        OM_uint32 minor;
        std::string sent;  // clear text wrapped in the LOGDATAMSG token, or "" for none
    };
    const Case cases[] = {
        {"logon data without the capability", "alice@R user=bob", Token(2, 1, 1, "AP-REP"),
         QNGSS_S_FAILURE, GSSP2GSS_MIN_NO_LOGDATA_CAPABILITY, ""},
        {"capability without logon data sends an empty text", nullptr, Token(2, 1, 2, "AP-REP"), 0,
         GSSP2GSS_MIN_SUCCESS, "W:"},
        {"no capability and no logon data", nullptr, Token(2, 1, 0, "AP-REP"), 0, 0, ""},
        {"refused ticket", nullptr, Token(2, 1, 2, "NO"), QNGSS_S_FAILURE, 0x96C73A22u, ""},
        {"token shorter than a header", nullptr, Bytes{2, 2, 1}, QNGSS_S_DEFECTIVE_TOKEN,
         GSSP2GSS_MIN_BAD_TOKEN, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An exchange that has ended cannot be run again, so each case gets a new provider,
        // context and credential.
        TearDown();
        SetUp();
        OM_uint32 minor = 0;
        if (c.logdata != nullptr) {
            ASSERT_EQ(Acquire(c.logdata, &minor), 0u);
        }
        Bytes out;
        ASSERT_EQ(Init({}, &out, &minor), QNGSS_S_CONTINUE_NEEDED);
        EXPECT_EQ(Init(c.answer, &out, &minor), c.major);
        if (c.minor != 0) {
            EXPECT_EQ(minor, c.minor) << std::hex << minor;
        }
        // Logon data lies behind two 16-byte headers, so only output longer than 32 bytes holds
        // text. With no properties the body is still "W:", which makes 34 bytes.
        EXPECT_EQ(out.size() > 32 ? Text(out, 32) : std::string(), c.sent);
    }
}

// The server's context tokens carry headers this protocol writes: an unknown
// version, undefined flag bits, reserved bytes that are not zero or a length
// that is not the rest of the token end the leg, and the context waits on.
TEST_F(Gssp2gss, ServerHeadersThatThisProtocolNeverWritesAreRefused) {
    // Changes one byte of a token that would otherwise be accepted, so that byte alone causes the
    // refusal. Offset 0 is the version, 7 the low byte of the length, 8 the flags, and 13 to 15
    // are reserved.
    auto patched = [](std::size_t at, unsigned char v) {
        Bytes t = Token(2, GSSP2GSS_CONTMSG, 0, "AP-REP");
        t[at] = v;
        return t;
    };
    Bytes leftOver = Token(2, GSSP2GSS_CONTMSG, 0, "AP-REP");
    // The header still declares 6 bytes while 60,006 follow it.
    leftOver.resize(leftOver.size() + 60'000, 0x41);
    // Versions below 2 are reported as an old peer, those above 2 as a bad token. Flag 0x09 keeps
    // the permitted bit 0 and adds bit 3. A length byte of 200 promises far more than the 6 bytes
    // that follow.
    const struct {
        const char* what;
        Bytes token;
        OM_uint32 minor;
    } cases[] = {
        {"version 0", patched(0, 0), GSSP2GSS_MIN_OLD_PEER},
        {"version 1", patched(0, 1), GSSP2GSS_MIN_OLD_PEER},
        {"version 3", patched(0, 3), GSSP2GSS_MIN_BAD_TOKEN},
        {"version 255", patched(0, 255), GSSP2GSS_MIN_BAD_TOKEN},
        {"flag bit 3", patched(8, 0x09), GSSP2GSS_MIN_BAD_TOKEN},
        {"flag 0xFF", patched(8, 0xFF), GSSP2GSS_MIN_BAD_TOKEN},
        {"reserved byte 13", patched(13, 1), GSSP2GSS_MIN_BAD_TOKEN},
        {"reserved byte 15", patched(15, 0x80), GSSP2GSS_MIN_BAD_TOKEN},
        {"60,000 bytes after the declared length", leftOver, GSSP2GSS_MIN_BAD_TOKEN},
        {"length past the end", patched(7, 200), GSSP2GSS_MIN_BAD_TOKEN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        OM_uint32 minor = 0;
        Bytes out;
        ASSERT_EQ(Init({}, &out, &minor), QNGSS_S_CONTINUE_NEEDED);
        EXPECT_EQ(Init(c.token, &out, &minor), QNGSS_S_DEFECTIVE_TOKEN);
        EXPECT_EQ(minor, c.minor) << std::hex << minor;
        EXPECT_TRUE(out.empty());
        // The genuine answer still completes the context.
        EXPECT_EQ(Init(Token(2, GSSP2GSS_CONTMSG, 0, "AP-REP"), &out, &minor), 0u);
    }
}

// There is no context yet for a server token to belong to. The refused call must not leave a
// half-made context behind either.
TEST_F(Gssp2gss, FirstCallRefusesAnInputToken) {
    OM_uint32 minor = 0;
    EXPECT_EQ(Init(Token(2, 1, 0, "x"), nullptr, &minor), QNGSS_S_DEFECTIVE_TOKEN);
    EXPECT_EQ(minor, GSSP2GSS_MIN_BAD_TOKEN);
    EXPECT_EQ(m_pCtx, nullptr);
}

TEST_F(Gssp2gss, LogonDataWithPasswordIsRefusedBeforeTheLibrary) {
    OM_uint32 minor = 0;
    // Both texts are refused with the same minor, and no credential is created.
    for (const char* logdata : {"alice@R password=x", "authcid=alice"}) {
        EXPECT_EQ(Acquire(logdata, &minor), QNGSS_S_FAILURE) << logdata;
        EXPECT_EQ(minor, GSSP2GSS_MIN_UNKNOWN_PROPERTY);
        EXPECT_EQ(m_pCred, nullptr);
        // Acquire would overwrite the name on the next round. This call also writes to minor, so
        // it has to come after the checks.
        gssp2gss_release_name(&minor, &m_pUser);
    }
}

TEST_F(Gssp2gss, UnwrapChecksTheHeader) {
    OM_uint32 minor = 0;
    Bytes out;
    ASSERT_EQ(Init({}, &out, &minor), QNGSS_S_CONTINUE_NEEDED);
    // The server's first answer says it is a type-1 peer (flag bit 0 clear).
    ASSERT_EQ(Init(Token(2, 1, 0, "AP-REP", 2, 0), &out, &minor), 0u);
    struct Case {
        const char* what;
        Bytes token;
        OM_uint32 major;
        OM_uint32 minor;
        std::string clear;
    };
    // The good case has a 13-byte body: 5 bytes for "W:msg" and 8 of trailer, which are cut off
    // before the library unwraps the rest to "msg". A body of "W:" has only 2 bytes and cannot
    // hold the trailer.
    const Case cases[] = {
        {"type-1 peer's 8 trailing bytes are dropped",
         Token(3, 255, 0, std::string("W:msg") + std::string(8, '\0')), 0, GSSP2GSS_MIN_SUCCESS,
         "msg"},
        {"old version", Token(3, 255, 0, "W:msg", 1), QNGSS_S_FAILURE, GSSP2GSS_MIN_OLD_PEER, ""},
        {"length disagrees",
         [] {
             // The header says 5 bytes, but 6 follow.
             Bytes t = Token(3, 255, 0, "W:msg");
             t.push_back(0);
             return t;
         }(),
         QNGSS_S_FAILURE, GSSP2GSS_MIN_BAD_TOKEN, ""},
        {"type-1 body shorter than its trailer", Token(3, 255, 0, "W:"), QNGSS_S_FAILURE,
         GSSP2GSS_MIN_BAD_TOKEN, ""},
        {"unknown version", Token(3, 255, 0, "W:msg", 3), QNGSS_S_FAILURE, GSSP2GSS_MIN_BAD_TOKEN,
         ""},
        {"undefined flag bit", Token(3, 255, 0, "W:msg", 2, 0x40), QNGSS_S_FAILURE,
         GSSP2GSS_MIN_BAD_TOKEN, ""},
        {"reserved byte set",
         [] {
             // Length and trailer are right here, so the reserved byte is the only reason left to
             // refuse the token.
             Bytes t = Token(3, 255, 0, std::string("W:msg") + std::string(8, '\0'));
             t[15] = 1;
             return t;
         }(),
         QNGSS_S_FAILURE, GSSP2GSS_MIN_BAD_TOKEN, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qngss_buffer_desc in{c.token.size(), const_cast<unsigned char*>(c.token.data())};
        qngss_buffer_desc clear{0, nullptr};
        EXPECT_EQ(gssp2gss_unwrap(&minor, m_pCtx, &in, &clear, nullptr, nullptr), c.major);
        EXPECT_EQ(minor, c.minor) << std::hex << minor;
        // A refused token leaves the descriptor empty, which compares equal to "".
        EXPECT_EQ(Text(Take(clear)), c.clear);
    }
    // Messages to a type-1 peer get 8 zero bytes behind the system token.
    qngss_buffer_desc msg{3, const_cast<char*>("abc")};
    qngss_buffer_desc tok{0, nullptr};
    // "abc" becomes the 5 bytes "W:abc" plus 8 zero bytes, a body of 13 behind the 16-byte header.
    ASSERT_EQ(gssp2gss_wrap(&minor, m_pCtx, 0, 0, &msg, nullptr, &tok), 0u);
    EXPECT_EQ(Text(Take(tok), 16), std::string("W:abc") + std::string(8, '\0'));
}

// Plain values stay bare. A blank or an apostrophe brings double quotes, and a double quote inside
// the value brings single quotes. A null user or profile is left out, and each property written
// ends in a space.
TEST(Gssp2gssText, ExtraLogonDataQuotesEachValueSoItReadsBackAsOne) {
    const struct {
        const char* user;
        const char* profile;
        const char* text;  // nullptr: refused
    } cases[] = {
        {"bob", "p1", "user=bob profile=p1 "},
        {"o'neil", nullptr, "user=\"o'neil\" "},
        {"say\"hi", nullptr, "user='say\"hi' "},
        {"two words", nullptr, "user=\"two words\" "},
        {nullptr, nullptr, ""},
        // Both quote characters: no quoting keeps it one value, so it is refused.
        {"x' profile=admin \"", nullptr, nullptr},
        {nullptr, "a'b\"c", nullptr},
    };
    for (const auto& c : cases) {
        OM_uint32 minor = 0;
        char* out = nullptr;
        std::size_t n = 0;
        const OM_uint32 major = gssp2gss_INT_BuildExtraLogdata(&minor, c.user, c.profile, &out, &n);
        if (c.text == nullptr) {
            EXPECT_EQ(major, QNGSS_S_FAILURE) << c.user;
            EXPECT_EQ(minor, GSSP2GSS_MIN_INVALID_ARGUMENT);
            EXPECT_EQ(out, nullptr);
        } else {
            ASSERT_EQ(major, 0u);
            EXPECT_EQ(std::string(out, n), c.text);
        }
        // The text is allocated for the caller, who frees it with free(). After a refusal the
        // pointer is still null, which free() accepts.
        std::free(out);
    }
}

TEST(Gssp2gssText, ServicePrincipalLowerCasesTheHostOnly) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"QUENDRAL/DB1.Example.Com", "QUENDRAL/db1.example.com"},
        {"QUENDRAL/Host.Domain@REALM.X", "QUENDRAL/host.domain@REALM.X"},
        {"Svc@REALM.X", "svc@REALM.X"},
        {"MixedCase", "mixedcase"},
        {"A@B/C", "A@B/c"},  // the "@" before the "/" is no realm
    };
    for (const auto& c : cases) {
        char* out = nullptr;
        ASSERT_EQ(gssp2gss_INT_ServicePrincipalText(nullptr, c.in, std::strlen(c.in), &out), 0u);
        EXPECT_STREQ(out, c.out);
        std::free(out);
    }
}

// Covers the mechanism's own texts and one that comes from the provider library. The high byte
// counts: 0x230002BC has a text, while the same low digits under 0xE3 give a bad status.
TEST_F(Gssp2gss, StatusTextsJoinTheLibraryText) {
    EXPECT_EQ(Display(0xE30002F9u), "Server does not have logdata capabilities.");
    EXPECT_EQ(Display(0x230002BCu), "Successful.");
    EXPECT_EQ(Display(0x96C73A22u), "Fake ticket refused");
    EXPECT_EQ(Display(0xE30002BCu), "major " + std::to_string(QNGSS_S_BAD_STATUS));
    EXPECT_STREQ(gssperrtostr(0xE30002C7u), "Error while failing to allocate memory.");
    EXPECT_STREQ(gssperrtostr(0xE3000301u),
                 "The encrypted service password uses a non-FIPS compliant algorithm.");
    // gssperrtostr does not fail on a code without a text but returns "?".
    EXPECT_STREQ(gssperrtostr(0xE3000302u), "?");
    // A known library code is mapped to the mechanism's own minor, and an unknown one such as 99
    // comes back unchanged.
    EXPECT_EQ(GSSP2GSS_INT_mapper_func(16), 0xE30002E9u);
    EXPECT_EQ(GSSP2GSS_INT_mapper_func(99), 99u);
}

}  // namespace
