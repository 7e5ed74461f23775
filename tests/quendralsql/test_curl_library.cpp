// libcurl is opened on its first use: the table is whole, and the same one
// for every caller; its URL parser answers through it.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "quendralsql/CurlLibrary.h"

using namespace quendralsql;

// Four threads race for the first call of curlLibrary and store the pointer each one gets; the
// shared table must then answer a real libcurl call. The second test passes well-formed and
// malformed text to curlAcceptsURL.
TEST(CurlLibrary, LoadsOnceWithEveryEntryPoint) {
    std::vector<const CurlLibrary*> a(4, nullptr);
    std::vector<std::thread> threads;
    for (auto& p : a)
        threads.emplace_back([&p] {
            auto lib = curlLibrary();
            // A failed ASSERT leaves only this lambda, so the slot stays null and the checks after
            // the joins fail.
            ASSERT_TRUE(lib.has_value()) << lib.error().text();
            p = *lib;
        });
    for (auto& t : threads)
        t.join();
    ASSERT_NE(a[0], nullptr);
    for (const CurlLibrary* p : a)
        EXPECT_EQ(p, a[0]);
    const CurlLibrary& c = *a[0];
#define QSQL_CURL_CHECK(name) EXPECT_NE(reinterpret_cast<const void*>(c.name), nullptr) << #name;
    QSQL_CURL_ENTRY_POINTS(QSQL_CURL_CHECK)
#undef QSQL_CURL_CHECK
    EXPECT_STREQ(c.easy_strerror(CURLE_OK), "No error");
}

TEST(CurlLibrary, UrlParser) {
    struct Case {
        const char* sURL;
        bool bAccepted;
    };
    for (const Case& t :
         {Case{"http://ocsp.example.test/", true}, Case{"https://127.0.0.1:8443/ocsp?x=1", true},
          Case{"", false}, Case{"http://[::1", false}, Case{"not a url at all", false}}) {
        // The outer result tells whether the parser could be asked at all; a refused URL is a
        // value of false.
        auto r = curlAcceptsURL(t.sURL);
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(*r, t.bAccepted) << t.sURL;
    }
}
