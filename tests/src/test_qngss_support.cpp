// Secret buffers, reader/writer locks, the logging switch and the layout of
// the mechanism function table.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "qngss/gssp_internal.h"
#include "qngss/gsspapi.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A null value yields an empty vector, so released or never-filled buffers can be compared without
// touching a null pointer.
Bytes bytes_of(const qngss_buffer_desc& b) {
    const auto* p = static_cast<const unsigned char*>(b.value);
    return p ? Bytes(p, p + b.length) : Bytes{};
}

// Each length is encrypted twice and decrypted once. The lengths sit around the 16-octet block
// boundary, where padding changes: 15 fits one block, while 16 and 17 need two.
TEST(SecretBuffers, RoundTripWithAFreshIvPerBuffer) {
    OM_uint32 minor = 0;
    ASSERT_EQ(gssp_crypt_init(&minor), 0u);
    ASSERT_EQ(gssp_crypt_init(&minor), 0u);  // later calls do nothing
    for (std::size_t n : {1u, 15u, 16u, 17u, 300u}) {
        Bytes plain(n);
        for (std::size_t i = 0; i < n; ++i) {
            // The values wrap at 256: octet 37 would be 259 and is stored as 3. The 300-octet case
            // therefore runs through every octet value.
            plain[i] = static_cast<unsigned char>(i * 7);
        }
        qngss_buffer_desc src{n, plain.data()};
        qngss_buffer_desc enc1{0, nullptr};
        qngss_buffer_desc enc2{0, nullptr};
        ASSERT_EQ(gssp_encrypt_buffer(&minor, &src, &enc1), 0u);
        ASSERT_EQ(gssp_encrypt_buffer(&minor, &src, &enc2), 0u);
        // The same secret encrypts differently each time.
        EXPECT_NE(bytes_of(enc1), bytes_of(enc2)) << n;
        // The size asserted below follows from the padding, which adds 1 to 16 octets. For n = 15
        // it is 16 + 16 = 32, for n = 16 it is 16 + 32 = 48, and for n = 300 it is 16 + 19 * 16 =
        // 320.
        const Bytes cipher = bytes_of(enc1);
        // Random IV, then the cipher text padded to whole blocks.
        EXPECT_EQ(cipher.size(), 16 + (n / 16 + 1) * 16);
        // A one-octet plain text can turn up in the cipher text by chance, so searching for it
        // would fail at random.
        if (n >= 4) {
            EXPECT_TRUE(std::search(cipher.begin(), cipher.end(), plain.begin(), plain.end()) ==
                        cipher.end());
        }
        qngss_buffer_desc dec{0, nullptr};
        ASSERT_EQ(gssp_decrypt_buffer(&minor, &enc1, &dec), 0u);
        EXPECT_EQ(dec.length, n);
        EXPECT_EQ(bytes_of(dec), plain);
        gssp_release_secure_buffer(&minor, &dec);
        gssp_release_secure_buffer(&minor, &enc1);
        gssp_release_secure_buffer(&minor, &enc2);
    }
}

// The order matters here: the buffer is encrypted under the first key, the key is wiped, and only
// then is a second one set up.
TEST(SecretBuffers, ArgumentsAndANewKey) {
    OM_uint32 minor = 0;
    ASSERT_EQ(gssp_crypt_init(&minor), 0u);
    qngss_buffer_desc out{0, nullptr};
    // With both pointers null there is nothing to do and the call succeeds. One null pointer alone
    // is an error, with a different major for the input than for the output.
    EXPECT_EQ(gssp_encrypt_buffer(&minor, nullptr, nullptr), 0u);
    EXPECT_EQ(gssp_encrypt_buffer(&minor, nullptr, &out), 0x01000000u);
    EXPECT_EQ(minor, 0xE10000C3u);
    char c = 'x';
    qngss_buffer_desc src{1, &c};
    EXPECT_EQ(gssp_encrypt_buffer(&minor, &src, nullptr), 0x02000000u);
    EXPECT_EQ(gssp_decrypt_buffer(&minor, nullptr, &out), 0x01000000u);
    EXPECT_EQ(minor, 0xE10000C4u);
    char block[16] = {};
    // With 16 octets for the IV and at least one padded block, the smallest real buffer has 32
    // octets.
    qngss_buffer_desc tooShort{16, block};  // an IV alone
    EXPECT_EQ(gssp_decrypt_buffer(&minor, &tooShort, &out), 0x000D0000u);
    EXPECT_EQ(out.value, nullptr);

    // A buffer made under one key does not decrypt under the next (as after
    // a restart).
    const char secret[] = "password123";
    // The terminator is left out, so the secret has 11 octets.
    qngss_buffer_desc plain{sizeof secret - 1, const_cast<char*>(secret)};
    qngss_buffer_desc enc{0, nullptr};
    ASSERT_EQ(gssp_encrypt_buffer(&minor, &plain, &enc), 0u);
    // After the wipe, decryption is refused with its own minor until gssp_crypt_init runs again.
    gssp_internal::crypt_wipe_for_tests();
    EXPECT_TRUE(gssp_internal::crypt_context_released_for_tests());
    EXPECT_EQ(gssp_decrypt_buffer(&minor, &enc, &out), 0x000D0000u);
    EXPECT_EQ(minor, 0xE10000C5u);
    ASSERT_EQ(gssp_crypt_init(&minor), 0u);
    EXPECT_FALSE(gssp_internal::crypt_context_released_for_tests());
    // Either the padding check refuses it, or the octets come back different.
    if (gssp_decrypt_buffer(&minor, &enc, &out) == 0u) {
        // Padding can look valid under the wrong key by chance, so success alone is no failure of
        // the test. The length is compared first, which keeps memcmp from reading past either
        // buffer.
        EXPECT_FALSE(out.length == plain.length && std::memcmp(out.value, secret, out.length) == 0);
    } else {
        EXPECT_EQ(out.value, nullptr);
    }
    // On the refused branch out is still empty, so this release also has to cope with a null
    // value.
    gssp_release_secure_buffer(&minor, &out);
    gssp_release_secure_buffer(&minor, &enc);
}

TEST(Locks, LifecycleAndGuardWords) {
    OM_uint32 minor = 0;
    gssp_lock_t lock = nullptr;
    ASSERT_EQ(gssp_lock_create(&minor, &lock), 0u);
    EXPECT_EQ(gssp_lock_shared(&minor, lock), 0u);
    EXPECT_EQ(gssp_lock_shared(&minor, lock), 0u);
    // The last argument goes with the kind of hold: 1 after a shared lock, 0 after an exclusive
    // one. Both shared holds are given back before the exclusive request, which would otherwise
    // wait for its own thread.
    EXPECT_EQ(gssp_lock_release(&minor, lock, 1), 0u);
    EXPECT_EQ(gssp_lock_release(&minor, lock, 1), 0u);
    EXPECT_EQ(gssp_lock_exclusive(&minor, lock), 0u);
    EXPECT_EQ(gssp_lock_release(&minor, lock, 0), 0u);

    // Writers exclude each other.
    std::atomic<int> inside{0};
    // Several threads may set this flag, so it is atomic too. It is read only after the joins.
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // The threads pass no minor pointer, because writing the one local minor from all
                // of them would be a data race.
                gssp_lock_exclusive(nullptr, lock);
                // fetch_add returns the count before the addition, so anything but 0 means another
                // thread was already inside the lock.
                if (inside.fetch_add(1) != 0) {
                    overlap = true;
                }
                inside.fetch_sub(1);
                gssp_lock_release(nullptr, lock, 0);
            }
        });
    }
    // The threads hold references to locals and use the lock, so all must end before the result is
    // read and the lock destroyed.
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_FALSE(overlap);

    ASSERT_EQ(gssp_lock_destroy(&minor, &lock), 0u);
    EXPECT_EQ(lock, nullptr);
    // The first destroy set the handle to null, so this second one fails as a null lock instead of
    // touching freed memory.
    EXPECT_EQ(gssp_lock_destroy(&minor, &lock), 0x000D0000u);
    EXPECT_EQ(minor, 0xE3000110u);
    EXPECT_EQ(gssp_lock_shared(&minor, nullptr), 0x000D0000u);
    EXPECT_EQ(gssp_lock_create(&minor, nullptr), 0x000D0000u);
    EXPECT_EQ(minor, 0xE3000110u);
}

// The tests pass a Received as the closure, so each callback registration gathers its messages
// separately.
struct Received {
    std::vector<std::string> messages;
};

void collect(const char* message, void* closure) {
    // The text is copied into a string, so the test does not depend on the message pointer after
    // the callback returns.
    static_cast<Received*>(closure)->messages.emplace_back(message);
}

// Unregistering takes only the function, not the closure, so the second registration needs a
// function of its own to be removed separately.
void collect_too(const char* message, void* closure) {
    collect(message, closure);
}

TEST(Logging, LevelsAndCallbacks) {
    OM_uint32 minor = 0;
    ASSERT_EQ(gssp_logging_init(&minor), 0u);
    ASSERT_EQ(gssp_set_logging_level(&minor, 1), 0u);
    Received a;
    Received b;
    // Nothing is delivered without callbacks; unregistering from an empty list fails.
    EXPECT_EQ(gssp_unregister_logging_callback(&minor, collect), 0x000D0000u);
    EXPECT_EQ(minor, 0xE1000116u);
    // The list keeps pointers to a and b, so both callbacks must be unregistered before these
    // locals go out of scope.
    ASSERT_EQ(gssp_register_logging_callback(&minor, collect, &a), 0u);
    ASSERT_EQ(gssp_register_logging_callback(&minor, collect_too, &b), 0u);

    // A level-3 message raises the level to 3 and reaches every callback.
    EXPECT_EQ(gssp_log(3, "value %d of %s", 7, "x"), 0u);
    int level = 0;
    EXPECT_EQ(gssp_get_logging_level(&minor, &level), 0u);
    EXPECT_EQ(level, 3);
    EXPECT_EQ(gssp_INT_get_logging_level(), 3);
    EXPECT_EQ(a.messages, std::vector<std::string>{"value 7 of x"});
    EXPECT_EQ(b.messages, std::vector<std::string>{"value 7 of x"});
    // Level 6 (or 0) reaches nobody.
    gssp_log(6, "never");
    gssp_log(0, "never");
    EXPECT_EQ(a.messages.size(), 1u);

    // Long messages are cut to 1023 characters.
    const std::string longText(3000, 'q');
    gssp_log(2, "%s", longText.c_str());
    ASSERT_EQ(a.messages.size(), 2u);
    EXPECT_EQ(a.messages[1].size(), 1023u);

    // 6 and -1 lie just outside the accepted levels and are refused.
    EXPECT_EQ(gssp_set_logging_level(&minor, 6), 0x000D0000u);
    EXPECT_EQ(gssp_set_logging_level(&minor, -1), 0x000D0000u);
    EXPECT_EQ(minor, 0xE10000CDu);
    EXPECT_EQ(gssp_get_logging_level(&minor, nullptr), 0x02000000u);
    EXPECT_EQ(gssp_register_logging_callback(&minor, nullptr, nullptr), 0x000D0000u);
    EXPECT_EQ(minor, 0xE1000117u);

    ASSERT_EQ(gssp_unregister_logging_callback(&minor, collect), 0u);
    gssp_log(1, "after");
    EXPECT_EQ(a.messages.size(), 2u);
    // b has the formatted value, the cut text and "after", while a stopped at two once its
    // callback was removed.
    EXPECT_EQ(b.messages.size(), 3u);
    EXPECT_EQ(gssp_unregister_logging_callback(&minor, collect), 0x000D0000u);
    EXPECT_EQ(minor, 0xE1000116u);
    ASSERT_EQ(gssp_unregister_logging_callback(&minor, collect_too), 0u);
    // The list is usable again after it was emptied.
    ASSERT_EQ(gssp_register_logging_callback(&minor, collect, &a), 0u);
    gssp_log(1, "again");
    EXPECT_EQ(a.messages.back(), "again");
    gssp_unregister_logging_callback(&minor, collect);
    // The level outlives the test, so it is put back to 0 for whatever runs next in the process.
    gssp_set_logging_level(&minor, 0);
}

// Callers reach the slots by position, so moving, adding or dropping one breaks these offsets even
// where the code still compiles.
TEST(FunctionTable, SlotOrderAndSize) {
    // 62 entry points after the version word, in fixed order.
    EXPECT_EQ(QNGSS_FTN_SLOT_COUNT, 62);
    // With 8-octet pointers this is 8 + 62 * 8 = 504, and the last slot, number 61, starts at 496.
    EXPECT_EQ(sizeof(qngss_ftn_table_struct), 8 + 62 * sizeof(void*));
    EXPECT_EQ(offsetof(qngss_ftn_table_struct, ftn_gssp_acquire_cred), 8u);
    EXPECT_EQ(offsetof(qngss_ftn_table_struct, ftn_gssp_init_sec_context), 8 + 10 * sizeof(void*));
    EXPECT_EQ(offsetof(qngss_ftn_table_struct, ftn_gssp_display_status), 8 + 34 * sizeof(void*));
    EXPECT_EQ(offsetof(qngss_ftn_table_struct, ftn_gssp_configure), 8 + 40 * sizeof(void*));
    EXPECT_EQ(offsetof(qngss_ftn_table_struct, ftn_gssp_qop_string_to_int), 8 + 58 * sizeof(void*));
    EXPECT_EQ(offsetof(qngss_ftn_table_struct, ftn_gssp_inquire_mech_oid), 8 + 61 * sizeof(void*));
    // The framework's own implementations fit the typed slots.
    qngss_ftn_table_struct t{};
    t.gssp_version = QNGSS_FTN_TABLE_VERSION;
    // A lambda without captures converts to a plain function pointer, so this assignment compiles
    // only if the slot has exactly this signature.
    t.ftn_gssp_display_status = [](OM_uint32* m, OM_uint32, int, qngss_OID, OM_uint32* c,
                                   qngss_buffer_t) -> OM_uint32 {
        *m = 0;
        *c = 0;
        return 0;
    };
    t.ftn_gssp_qop_string_to_int = gssp_qop_string_to_int_DLMH;
    t.ftn_gssp_qop_int_to_string = gssp_qop_int_to_string_None;
    t.ftn_gssp_release_buffer = gssp_release_buffer;
    t.ftn_gssp_release_oid_set = gssp_release_oid_set;
    EXPECT_EQ(t.gssp_version, 1u);
}

}  // namespace
