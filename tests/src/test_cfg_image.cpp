// Configuration image writer, validation and Tcfg reader over small images.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "qngss/cfg_image.h"
#include "qngss/cfg_image_check.h"
#include "qngss/cfg_image_writer.h"

namespace {

using qngss::CfgImageFault;
using qngss::CfgNode;
using Bytes = std::vector<std::uint8_t>;

// Root
//   A  (b="2", a="1"; data "  one \t two  ")
//     A1
//     A2 (k="")
//   B  (data "x", "y": two records)
//   C
CfgNode Fixture() {
    // The tests below rely on the ids the writer gives this tree: Root 0, A 1, B 2, C 3, A1 4 and
    // A2 5. It holds three attributes and three data records. Adding or moving a node shifts these
    // numbers and the expectations built on them.
    CfgNode a1{"A1", {}, {}, {}};
    CfgNode a2{"A2", {{"k", ""}}, {}, {}};
    // The attributes are given as b, then a, so that sorting by the writer shows. The blanks
    // around and between the two data words exercise the word splitting.
    CfgNode a{"A", {{"b", "2"}, {"a", "1"}}, {"  one \t two  "}, {a1, a2}};
    CfgNode b{"B", {}, {"x", "y"}, {}};
    CfgNode c{"C", {}, {}, {}};
    return CfgNode{"Root", {}, {}, {a, b, c}};
}

// A failed write is recorded as a test failure and gives an empty vector. The check cannot be a
// fatal one, since those need a function that returns void.
Bytes Image(const CfgNode& root, std::uint32_t seq = 0) {
    auto img = qngss::WriteCfgImage(root, seq);
    EXPECT_TRUE(img.has_value()) << (img ? "" : img.error());
    return img ? *img : Bytes{};
}

// Reads and writes four bytes in the machine's own byte order at any offset, aligned or not. The
// caller keeps off + 4 within the vector.
std::int32_t Get32(const Bytes& b, std::size_t off) {
    std::int32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}
void Put32(Bytes& b, std::size_t off, std::int32_t v) {
    std::memcpy(b.data() + off, &v, 4);
}

// Header field offsets and element record fields.
enum : std::size_t {
    // Byte offsets of four-byte fields, so the header takes 40 + 4 = 44 bytes. The counts of the
    // element, attribute and data tables hold the index of the last record, one less than the
    // number of records.
    kVersion = 0,
    kSeq = 4,
    kElemOff = 8,
    kElemCnt = 12,
    kAttrOff = 16,
    kAttrCnt = 20,
    kDataOff = 24,
    kDataCnt = 28,
    kStrOff = 32,
    kStrCnt = 36,
    kStrSize = 40
};
enum : std::size_t {
    // Byte offsets within one element record, which is 32 + 4 = 36 bytes long. Children,
    // attributes and data are each given as a first index and a count. Unlike the header's counts,
    // these are real counts, with 0 for an empty range.
    eParent = 4,
    eName = 8,
    eChild = 12,
    eChildCnt = 16,
    eAttr = 20,
    eAttrCnt = 24,
    eData = 28,
    eDataCnt = 32
};

// Byte position of one field of one element. For id 2 and eChild that is 2 * 36 + 12 = 84 bytes
// past the start of the table. The start is read from the image, so a test that alters it also
// moves the result.
std::size_t Elem(const Bytes& b, int id, std::size_t field) {
    return static_cast<std::size_t>(Get32(b, kElemOff)) + static_cast<std::size_t>(id) * 36 + field;
}

CfgImageFault Check(const Bytes& b) {
    return qngss::CheckCfgImage({b.data(), b.size()});
}

std::string TempPath(const char* tag) {
    return std::string(::testing::TempDir()) + "cfgimg_" + tag + "_" + std::to_string(::getpid()) +
           ".bin";
}

// Replaces the whole file. The stream is closed on return, so a following open or Touch sees the
// complete contents.
void WriteFile(const std::string& path, const Bytes& b) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Gives the file a modification time of its own so that a reload sees it.
void Touch(const std::string& path, long sec) {
    // The first entry is the access time and the second the modification time. Call this after
    // WriteFile, because writing sets the modification time to the present again.
    struct timespec ts[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

// The smart pointer does not run this on null, so a Handle that received the result of a refused
// open closes nothing.
struct HandleCloser {
    void operator()(tcfg_context_desc* h) const { TcfgCloseFile(h); }
};
using Handle = std::unique_ptr<tcfg_context_desc, HandleCloser>;

// Here id is the element whose name is wanted, not its parent. The returned text is copied and not
// freed.
std::string ChildName(tcfg_handle_t h, int id) {
    char* name = nullptr;
    EXPECT_EQ(TcfgGetElementName_r(h, id, &name), 0);
    return name ? name : "";
}

// ---- writer layout ----------------------------------------------------------

TEST(CfgImageWriter, LaysOutTreeAsTheBuiltInImagesDo) {
    // The writer numbers the tree level by level. That places the children of one element next to
    // each other, which is what allows a record to describe them by a first index and a count.
    Bytes b = Image(Fixture());
    ASSERT_EQ(Check(b), CfgImageFault::None);
    EXPECT_EQ(b.size() % 4, 0u);
    EXPECT_EQ(Get32(b, kElemCnt), 5);  // six elements
    EXPECT_EQ(Get32(b, kAttrCnt), 2);  // three attributes
    EXPECT_EQ(Get32(b, kDataCnt), 2);  // three data records
    EXPECT_EQ(static_cast<std::size_t>(Get32(b, kStrOff) + Get32(b, kStrSize)), b.size());

    Handle h(TcfgOpenMappedImageSized(b.data(), b.size()));
    ASSERT_TRUE(h);
    // Root first, then its children, then A's children.
    const char* names[] = {"Root", "A", "B", "C", "A1", "A2"};
    for (int id = 0; id < 6; ++id) {
        EXPECT_EQ(ChildName(h.get(), id), names[id]);
    }
    // Element 4 is A1, and its parent field holds the id of A.
    EXPECT_EQ(Get32(b, Elem(b, 4, eParent)), 1);
    // Leaves hold the position their children would take.
    EXPECT_EQ(Get32(b, Elem(b, 2, eChild)), 6);
    // B has no children, so its range is empty. Its start is 6 because A's two children took ids 4
    // and 5, and the zero count is what marks it as empty.
    EXPECT_EQ(Get32(b, Elem(b, 2, eChildCnt)), 0);
    // Attributes sorted by name.
    int n = 0;
    NameValueList_t* list = nullptr;
    ASSERT_EQ(TcfgEnumAttributes_r(h.get(), 1, &n, &list), 0);
    // The fixture lists b before a, so finding a first shows that the writer sorted them.
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(list[0].pszName, "a");
    EXPECT_STREQ(list[1].pszName, "b");
    std::free(list);
}

TEST(CfgImageWriter, StoresEachDistinctStringOnce) {
    CfgNode root{"R", {{"x", "same"}, {"y", "same"}}, {"same"}, {}};
    Bytes b = Image(root);
    // An attribute record is two four-byte string offsets, name then value, so the first two
    // values lie at 0 + 4 and 8 + 4 from the table start. Equal offsets mean that both values use
    // one stored string.
    const std::size_t attr = static_cast<std::size_t>(Get32(b, kAttrOff));
    EXPECT_EQ(Get32(b, attr + 4), Get32(b, attr + 12));
    // A data record starts with the offset of its text, so the data shares the same stored string
    // as the attribute values.
    EXPECT_EQ(Get32(b, attr + 4), Get32(b, static_cast<std::size_t>(Get32(b, kDataOff))));
    EXPECT_EQ(Get32(b, kStrCnt), 4);  // R, x, y, same
}

TEST(CfgImageWriter, RefusesTreesTheFormatCannotCarry) {
    // The last two trees fail because a table's count is the index of its last record: an empty
    // table would need -1, and negative header fields are refused. The texts with a NUL are built
    // with an explicit length, as a plain literal would end at that NUL.
    const CfgNode cases[] = {
        {"", {{"a", "1"}}, {""}, {}},                      // empty element name
        {"R", {{"", "1"}}, {""}, {}},                      // empty attribute name
        {"R", {{"a", std::string("x\0y", 3)}}, {""}, {}},  // NUL in a value
        {"R", {{"a", "1"}}, {std::string("\0", 1)}, {}},   // NUL in data
        {"R", {}, {""}, {}},                               // no attribute at all
        {"R", {{"a", "1"}}, {}, {}},                       // no data record at all
    };
    for (const CfgNode& c : cases) {
        EXPECT_FALSE(qngss::WriteCfgImage(c).has_value()) << c.sName;
    }
}

// ---- validation -------------------------------------------------------------

struct FaultCase {
    const char* name;
    // Damages a valid image in place. It is a plain function pointer, so the lambdas assigned to
    // it cannot capture anything.
    void (*mutate)(Bytes&);
    CfgImageFault expected;
};

// Each entry damages a valid fixture image and names the fault the checker must report. Some kinds
// of damage could break several rules, so the expected value also depends on the order in which
// the checker tests them. Cutting the image to 40 bytes, for instance, leaves less than the
// 44-byte header, and that is reported before any table is looked at.
const FaultCase kFaults[] = {
    {"shorter than a header", [](Bytes& b) { b.erase(b.begin() + 40, b.end()); },
     CfgImageFault::Truncated},
    {"cut inside the string area", [](Bytes& b) { b.erase(b.end() - 3, b.end()); },
     CfgImageFault::Truncated},
    {"string area end overflows 32 bits",
     [](Bytes& b) {
         // The two values add up to 0xFFFFFFE0, which is -32 as a signed 32-bit number. A check
         // done in that width would take the end of the area to lie within the image.
         Put32(b, kStrOff, 0x7FFFFFF0);
         Put32(b, kStrSize, 0x7FFFFFF0);
     },
     CfgImageFault::Truncated},
    {"version 1", [](Bytes& b) { Put32(b, kVersion, 1); }, CfgImageFault::BadVersion},
    {"negative Element.offset", [](Bytes& b) { Put32(b, kElemOff, -1); },
     CfgImageFault::NegativeField},
    {"negative Element.Count", [](Bytes& b) { Put32(b, kElemCnt, -1); },
     CfgImageFault::NegativeField},
    {"negative Attribute.offset", [](Bytes& b) { Put32(b, kAttrOff, -8); },
     CfgImageFault::NegativeField},
    {"negative Attribute.Count", [](Bytes& b) { Put32(b, kAttrCnt, -2); },
     CfgImageFault::NegativeField},
    {"negative Data.offset", [](Bytes& b) { Put32(b, kDataOff, -1); },
     CfgImageFault::NegativeField},
    {"negative Data.Count", [](Bytes& b) { Put32(b, kDataCnt, -1); }, CfgImageFault::NegativeField},
    {"negative Strings.offset", [](Bytes& b) { Put32(b, kStrOff, -1); },
     CfgImageFault::NegativeField},
    {"negative Strings.Count", [](Bytes& b) { Put32(b, kStrCnt, -1); },
     CfgImageFault::NegativeField},
    {"negative Strings.Size", [](Bytes& b) { Put32(b, kStrSize, -1); },
     CfgImageFault::NegativeField},
    {"string area not starting with NUL",
     [](Bytes& b) { b[static_cast<std::size_t>(Get32(b, kStrOff))] = 'x'; },
     CfgImageFault::BadStringArea},
    {"string area missing its final NUL", [](Bytes& b) { b.back() = 'x'; },
     CfgImageFault::UnterminatedString},
    {"element table offset past the end",
     [](Bytes& b) { Put32(b, kElemOff, static_cast<std::int32_t>(b.size())); },
     CfgImageFault::TableOutOfImage},
    {"attribute count whose byte size overflows 32 bits",
     [](Bytes& b) { Put32(b, kAttrCnt, 0x7FFFFFFF); }, CfgImageFault::TableOutOfImage},
    {"data table one record too long",
     [](Bytes& b) { Put32(b, kDataOff, Get32(b, kStrOff) + Get32(b, kStrSize) - 8); },
     CfgImageFault::TableOutOfImage},
    {"negative parent", [](Bytes& b) { Put32(b, Elem(b, 2, eParent), -1); },
     CfgImageFault::BadParent},
    {"parent past the table", [](Bytes& b) { Put32(b, Elem(b, 2, eParent), 6); },
     CfgImageFault::BadParent},
    {"element name offset 0 (empty)", [](Bytes& b) { Put32(b, Elem(b, 1, eName), 0); },
     CfgImageFault::BadElementName},
    {"element name inside another string",
     [](Bytes& b) { Put32(b, Elem(b, 0, eName), Get32(b, Elem(b, 0, eName)) + 1); },
     CfgImageFault::BadElementName},
    {"element name past the area",
     [](Bytes& b) { Put32(b, Elem(b, 1, eName), Get32(b, kStrSize)); },
     CfgImageFault::BadElementName},
    {"negative child count", [](Bytes& b) { Put32(b, Elem(b, 1, eChildCnt), -1); },
     CfgImageFault::BadRange},
    {"negative child index", [](Bytes& b) { Put32(b, Elem(b, 1, eChild), -1); },
     CfgImageFault::BadRange},
    {"child range past the table", [](Bytes& b) { Put32(b, Elem(b, 1, eChildCnt), 3); },
     CfgImageFault::BadRange},
    {"child range end overflows 32 bits",
     [](Bytes& b) {
         // Start plus count is 0xFFFFFFFE, or -2 as a signed 32-bit number, which would slip past
         // a simple comparison with the table size of 6.
         Put32(b, Elem(b, 1, eChild), 0x7FFFFFFF);
         Put32(b, Elem(b, 1, eChildCnt), 0x7FFFFFFF);
     },
     CfgImageFault::BadRange},
    {"negative attribute count", [](Bytes& b) { Put32(b, Elem(b, 1, eAttrCnt), -5); },
     CfgImageFault::BadRange},
    {"data range past the table", [](Bytes& b) { Put32(b, Elem(b, 2, eData), 2); },
     CfgImageFault::BadRange},
    {"attribute value inside another string",
     [](Bytes& b) {
         // Takes the first attribute record and points its value one byte past the start of its
         // own name. The names here are one letter long, so the offset lands on the terminating
         // NUL. That lies inside the area but is not where a stored string begins.
         std::size_t rec = static_cast<std::size_t>(Get32(b, kAttrOff));
         Put32(b, rec + 4, Get32(b, rec) + 1);
     },
     CfgImageFault::BadAttribute},
    {"data text past the area",
     [](Bytes& b) { Put32(b, static_cast<std::size_t>(Get32(b, kDataOff)), Get32(b, kStrSize)); },
     CfgImageFault::BadData},
    {"child range holding the element itself",
     [](Bytes& b) {
         // Gives A the range 1 to 1, which is A itself. The index is valid, so the range check
         // passes and only following the children reveals the loop.
         Put32(b, Elem(b, 1, eChild), 1);
         Put32(b, Elem(b, 1, eChildCnt), 1);
     },
     CfgImageFault::CyclicChildren},
    {"child range reaching back to the root",
     [](Bytes& b) {
         // Gives A1 the range 0 to 1, that is Root and A, its own ancestors. A walk down the tree
         // would go Root, A, A1, Root without end.
         Put32(b, Elem(b, 4, eChild), 0);
         Put32(b, Elem(b, 4, eChildCnt), 2);
     },
     CfgImageFault::CyclicChildren},
    {"two elements sharing a child",
     [](Bytes& b) {
         // Gives C the range 4 to 4, which is A1, already a child of A. This is no loop, but an
         // element reached twice is refused with the same fault.
         Put32(b, Elem(b, 3, eChild), 4);
         Put32(b, Elem(b, 3, eChildCnt), 1);
     },
     CfgImageFault::CyclicChildren},
};

TEST(CfgImageCheck, RefusesDamagedImagesWithTheirFault) {
    const std::string path = TempPath("fault");
    for (const FaultCase& c : kFaults) {
        SCOPED_TRACE(c.name);
        // Starts from a fresh image for each case, so the damage from one does not carry over into
        // the next.
        Bytes b = Image(Fixture());
        c.mutate(b);
        EXPECT_EQ(Check(b), c.expected) << qngss::CfgImageFaultText(Check(b));
        // Both open operations refuse it, the file open included.
        Handle mem(TcfgOpenMappedImageSized(b.data(), b.size()));
        EXPECT_FALSE(mem);
        // One path serves the whole loop, since WriteFile truncates what the previous case left.
        WriteFile(path, b);
        Handle file(TcfgOpenFile(path.c_str(), TCFG_OPEN_DYNAMIC));
        EXPECT_FALSE(file);
    }
    ::unlink(path.c_str());
}

// The counterpart to the refusals above: values on the edge that still have to open. The parent
// case gives A1 the parent 5 although A lists it as a child, so a parent id is checked for its
// range and not against the child ranges.
TEST(CfgImageCheck, AcceptsTheLimitsOfTheFormat) {
    const struct {
        const char* name;
        void (*mutate)(Bytes&);
    } ok[] = {
        {"unchanged", [](Bytes&) {}},
        {"empty range starting just past the last record",
         [](Bytes& b) {
             // Six elements and three attributes make 6 and 3 the first indexes past their tables.
             // They are allowed because B's child and attribute counts are 0; a range with entries
             // must end inside the table.
             Put32(b, Elem(b, 2, eChild), 6);
             Put32(b, Elem(b, 2, eAttr), 3);
         }},
        {"the last element as a parent", [](Bytes& b) { Put32(b, Elem(b, 4, eParent), 5); }},
        {"trailing bytes after the string area", [](Bytes& b) { b.resize(b.size() + 16, 0xEE); }},
    };
    for (const auto& c : ok) {
        Bytes b = Image(Fixture());
        c.mutate(b);
        EXPECT_EQ(Check(b), CfgImageFault::None) << c.name;
    }
    // A root-only image (with its one attribute and data record).
    Bytes single = Image(CfgNode{"R", {{"a", ""}}, {""}, {}});
    // The smallest image the writer accepts. The element, attribute and data counts in its header
    // are 0, since each names the last index of a table with one record.
    EXPECT_EQ(Check(single), CfgImageFault::None);
    Handle h(TcfgOpenMappedImageSized(single.data(), single.size()));
    EXPECT_TRUE(h);
}

// ---- queries -----------------------------------------------------------------

class CfgImageQuery : public ::testing::Test {
protected:
    void SetUp() override {
        m_image = Image(Fixture());
        m_h.reset(TcfgOpenMappedImageSized(m_image.data(), m_image.size()));
        ASSERT_TRUE(m_h);
    }
    // Declared before the handle and therefore destroyed after it. A handle on a memory image
    // looks at the caller's bytes again for a new Sequence, so they must stay in place while the
    // handle is open.
    Bytes m_image;
    Handle m_h;
};

TEST_F(CfgImageQuery, WalksElementsAndAttributes) {
    tcfg_handle_t h = m_h.get();
    int root = -1;
    ASSERT_EQ(TcfgGetRootElement_r(h, &root), 0);
    EXPECT_EQ(root, 0);

    int id = 0;
    // A missing name is not an error: the call still returns 0 and sets the id to -1, as the loop
    // below shows. Status -1 is kept for bad handles and ids.
    EXPECT_EQ(TcfgGetChildElement_r(h, root, "A", &id), 0);
    EXPECT_EQ(id, 1);
    for (const char* missing : {"a", "Z", "A1"}) {  // exact names, direct children only
        EXPECT_EQ(TcfgGetChildElement_r(h, root, missing, &id), 0);
        EXPECT_EQ(id, -1) << missing;
    }

    // The array tells two empty answers apart: an element with children but no match gives an
    // allocated array with count 0, and one without children gives null. Both can be passed to
    // free.
    int* ids = nullptr;
    int n = -1;
    ASSERT_EQ(TcfgGetChildElements_r(h, 1, "A2", &ids, &n), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(ids[0], 5);
    std::free(ids);
    ASSERT_EQ(TcfgGetChildElements_r(h, 1, "none", &ids, &n), 0);
    EXPECT_NE(ids, nullptr);  // an empty array when nothing matches
    EXPECT_EQ(n, 0);
    std::free(ids);
    ASSERT_EQ(TcfgGetChildElements_r(h, 3, "A", &ids, &n), 0);
    EXPECT_EQ(ids, nullptr);  // no children at all
    EXPECT_EQ(n, 0);

    // Starts as a pointer that is not null, so the test shows that the call itself stores null for
    // an element without children.
    ElementList_t* list = reinterpret_cast<ElementList_t*>(1);
    ASSERT_EQ(TcfgEnumElements_r(h, 3, &n, &list), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(list, nullptr);
    ASSERT_EQ(TcfgEnumElements_r(h, root, &n, &list), 0);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(list[2].ElementId, 3);
    EXPECT_STREQ(list[2].pszElementName, "C");
    std::free(list);

    char* value = nullptr;
    EXPECT_EQ(TcfgGetAttribute_r(h, 1, "b", &value), 0);
    EXPECT_STREQ(value, "2");
    // An attribute that exists gives a pointer even when its value is empty, whereas a name that
    // does not exist gives null. The status is 0 both times, so callers have to look at the
    // pointer. Names are case-sensitive.
    EXPECT_EQ(TcfgGetAttribute_r(h, 5, "k", &value), 0);
    EXPECT_STREQ(value, "");
    EXPECT_EQ(TcfgGetAttribute_r(h, 1, "B", &value), 0);
    EXPECT_EQ(value, nullptr);
    NameValueList_t* attrs = reinterpret_cast<NameValueList_t*>(1);
    EXPECT_EQ(TcfgEnumAttributes_r(h, 3, &n, &attrs), 0);
    EXPECT_EQ(attrs, nullptr);
    EXPECT_EQ(n, 0);
}

TEST_F(CfgImageQuery, ReadsDataTextsAndWords) {
    tcfg_handle_t h = m_h.get();
    int n = -1;
    TokenList_t* tokens = nullptr;
    // Returns one entry per data record with its text unsplit. The texts are not freed
    // individually, only the array.
    ASSERT_EQ(TcfgGetData_r(h, 2, &n, &tokens), 0);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(tokens[0].pszToken, "x");
    EXPECT_STREQ(tokens[1].pszToken, "y");
    std::free(tokens);

    // Two words surrounded and separated by several blanks.
    ASSERT_EQ(TcfgGetDataCount_r(h, 1, &n), 0);
    // Counts words, not records: A has one data record, "  one \t two  ", and the answer is 2.
    EXPECT_EQ(n, 2);
    ASSERT_EQ(TcfgGetDataEx_r(h, 1, &n, &tokens), 0);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(tokens[0].pszToken, "one");
    EXPECT_STREQ(tokens[1].pszToken, "two");
    // The words are separate copies, as splitting needs a terminator after each one. They are
    // freed before the array that points to them.
    for (int k = 0; k < n; ++k) {
        std::free(tokens[k].pszToken);
    }
    std::free(tokens);

    // No data record: 0 words, no list.
    tokens = reinterpret_cast<TokenList_t*>(1);
    ASSERT_EQ(TcfgGetDataEx_r(h, 3, &n, &tokens), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(tokens, nullptr);
    ASSERT_EQ(TcfgGetDataCount_r(h, 3, &n), 0);
    EXPECT_EQ(n, 0);

    // Two data records cannot be answered as words.
    tokens = nullptr;
    // Two records give status 1, which keeps this apart from the -1 for a bad handle or id. The
    // list pointer stays null, so there is nothing to free.
    EXPECT_EQ(TcfgGetDataCount_r(h, 2, &n), 1);
    EXPECT_EQ(TcfgGetDataEx_r(h, 2, &n, &tokens), 1);
    EXPECT_EQ(tokens, nullptr);
}

// A word starts wherever a non-blank follows a blank or the start of the text, with space, tab and
// newline as blanks. So "  a  b\tc\n" has three. A null text counts as having none, and
// punctuation such as "-" or "_" does not split a word.
TEST(CfgImageWords, CountsRunsOfNonBlanks) {
    const struct {
        const char* text;
        int words;
    } cases[] = {{nullptr, 0},         {"", 0}, {" \t\n ", 0}, {"a", 1}, {"  a  b\tc\n", 3},
                 {"AES-K128_GCM96", 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(TcfCountTokens(c.text), c.words) << (c.text ? c.text : "(null)");
    }
}

TEST_F(CfgImageQuery, RefusesElementIdsOutsideTheImage) {
    char* name = nullptr;
    int id = 0;
    int n = 0;
    // Valid ids run from 0 to 5, so 6 is the first one outside. For 1 << 30, the record offset of
    // id * 36 would wrap to exactly 0 in 32 bits and look like the root, so the id has to be
    // checked before it is multiplied.
    for (int bad : {-1, 6, 1 << 30}) {
        EXPECT_EQ(TcfgGetElementName_r(m_h.get(), bad, &name), -1);
        EXPECT_EQ(TcfgGetChildElement_r(m_h.get(), bad, "A", &id), -1);
        EXPECT_EQ(TcfgGetDataCount_r(m_h.get(), bad, &n), -1);
    }
}

TEST(CfgImageHandle, EveryOperationRefusesAForeignHandle) {
    Bytes b = Image(Fixture());
    tcfg_context_desc zeroed{};
    tcfg_context_desc oneTag{};
    // Carries the right value in iHeader and points to a valid image, yet is still refused, so
    // that one field is not enough to recognise a handle.
    oneTag.iHeader = static_cast<std::int32_t>(TCFG_HANDLE_TAG);
    oneTag.pFileHdr = reinterpret_cast<QngssHeader_t*>(b.data());
    // The cast gives the list one element type, which the loop needs to deduce it. Two of the
    // handles live on the stack, so TcfgCloseFile has to refuse them before it releases anything.
    for (tcfg_handle_t h : {static_cast<tcfg_handle_t>(nullptr), &zeroed, &oneTag}) {
        int i = 0;
        char* s = nullptr;
        int* ids = nullptr;
        ElementList_t* el = nullptr;
        NameValueList_t* nv = nullptr;
        TokenList_t* tl = nullptr;
        EXPECT_EQ(TcfgIsImage(h, &i), -1);
        EXPECT_EQ(TcfgDuplicateHandle(h), nullptr);
        EXPECT_EQ(TcfgGetFileHeader(h), nullptr);
        EXPECT_EQ(TcfgCloseFile(h), -1);
        EXPECT_EQ(TcfgRegisterUpdateCallback(h, nullptr, nullptr), -1);
        // This one answers 0, the same as for no update needed, instead of an error code. The
        // calls that return a pointer answer null, and the rest give -1.
        EXPECT_EQ(TcfgIsUpdateNeeded(h), 0);
        EXPECT_EQ(TcfgLock(h), -1);
        EXPECT_EQ(TcfgUnlock(h), -1);
        EXPECT_EQ(TcfgGetRootElement_r(h, &i), -1);
        EXPECT_EQ(TcfgGetElementName_r(h, 0, &s), -1);
        EXPECT_EQ(TcfgGetChildElement_r(h, 0, "A", &i), -1);
        EXPECT_EQ(TcfgGetChildElements_r(h, 0, "A", &ids, &i), -1);
        EXPECT_EQ(TcfgEnumElements_r(h, 0, &i, &el), -1);
        EXPECT_EQ(TcfgGetAttribute_r(h, 0, "a", &s), -1);
        EXPECT_EQ(TcfgEnumAttributes_r(h, 0, &i, &nv), -1);
        EXPECT_EQ(TcfgGetData_r(h, 0, &i, &tl), -1);
        EXPECT_EQ(TcfgGetDataCount_r(h, 0, &i), -1);
        EXPECT_EQ(TcfgGetDataEx_r(h, 0, &i, &tl), -1);
    }
}

TEST(CfgImageHandle, HandsOutTheWorkingCopy) {
    Bytes b = Image(Fixture());
    // Kept as a raw pointer because the test closes it by hand halfway through and checks the
    // result.
    tcfg_handle_t h = TcfgOpenMappedImageSized(b.data(), b.size());
    ASSERT_NE(h, nullptr);
    int isImage = 0;
    EXPECT_EQ(TcfgIsImage(h, &isImage), 0);
    EXPECT_EQ(isImage, 1);

    // Has to be made before the next call, which empties the original handle.
    Handle dup(TcfgDuplicateHandle(h));
    ASSERT_TRUE(dup);
    // Hands the working copy over to the caller, who has to free it. The handle stays open for
    // TcfgCloseFile but refuses queries from here on.
    QngssHeader_t* copy = TcfgGetFileHeader(h);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::memcmp(copy, b.data(), b.size()), 0);
    int root = 0;
    EXPECT_EQ(TcfgGetRootElement_r(h, &root), -1);  // nothing left to answer from
    EXPECT_EQ(TcfgCloseFile(h), 0);
    EXPECT_EQ(TcfgGetRootElement_r(dup.get(), &root), 0);  // the duplicate is independent

    // The handle-less variants answer from FileHeader while it is set.
    EXPECT_EQ(TcfgGetRootElement(&root), -1);
    // The variants without a handle read this global, so it has to point to an image for as long
    // as they are called.
    FileHeader = copy;
    int id = -1;
    EXPECT_EQ(TcfgGetChildElement(0, "B", &id), 0);
    EXPECT_EQ(id, 2);
    int n = 0;
    EXPECT_EQ(TcfgGetDataCount(1, &n), 0);
    EXPECT_EQ(n, 2);
    // Cleared before the copy is freed, so that the global does not keep pointing to released
    // memory for later tests.
    FileHeader = nullptr;
    std::free(copy);
}

// ---- reloads -------------------------------------------------------------------

std::vector<int> g_phases;
// Records the phases in a global because the callback is a plain function. Tests clear the list
// before they register it. It returns null for each phase, and the reloads below go through with
// that.
QngssHeader_t* RecordPhase(tcfg_phase_t phase, void*) {
    g_phases.push_back(phase);
    return nullptr;
}

// Tells which image a handle is working from: "A" for the fixture, "First" or "Z" for the other
// trees. The name is copied before the list is freed.
std::string FirstChildName(tcfg_handle_t h) {
    ElementList_t* list = nullptr;
    int n = 0;
    EXPECT_EQ(TcfgEnumElements_r(h, 0, &n, &list), 0);
    std::string name = n > 0 ? list[0].pszElementName : "";
    std::free(list);
    return name;
}

TEST(CfgImageReload, FileHandleRereadsAChangedFileAndKeepsItsCopyOnBadContents) {
    const std::string path = TempPath("reload");
    WriteFile(path, Image(Fixture()));
    // Fixed times well apart make each change visible to the handle without waiting for the clock
    // to move on.
    Touch(path, 1000000);
    Handle h(TcfgOpenFile(path.c_str(), TCFG_OPEN_DYNAMIC));
    ASSERT_TRUE(h);
    int isImage = 1;
    EXPECT_EQ(TcfgIsImage(h.get(), &isImage), 0);
    EXPECT_EQ(isImage, 0);
    g_phases.clear();
    ASSERT_EQ(TcfgRegisterUpdateCallback(h.get(), RecordPhase, nullptr), 0);

    // Unchanged file: nothing happens.
    ASSERT_EQ(TcfgLock(h.get()), 0);
    ASSERT_EQ(TcfgUnlock(h.get()), 0);
    EXPECT_TRUE(g_phases.empty());

    // Invalid and truncated contents are dropped; the old copy stays.
    Bytes bad = Image(Fixture());
    // Removing the final NUL makes the first image invalid while its size stays right. The second
    // keeps 60 bytes, enough for the 44-byte header but not for what the header describes.
    bad.back() = 'x';
    Bytes truncated = Image(Fixture());
    truncated.resize(60);
    for (const Bytes& contents : {bad, truncated}) {
        WriteFile(path, contents);
        Touch(path, 2000000);
        // The lock succeeds even though the new contents are refused: a failed reload is not an
        // error for the caller, who goes on with the old copy.
        ASSERT_EQ(TcfgLock(h.get()), 0);
        ASSERT_EQ(TcfgUnlock(h.get()), 0);
        EXPECT_EQ(FirstChildName(h.get()), "A");
        EXPECT_TRUE(g_phases.empty());
    }

    // Valid new contents replace the working copy.
    CfgNode other{"Root", {{"v", "2"}}, {""}, {CfgNode{"Z", {}, {}, {}}}};
    WriteFile(path, Image(other));
    Touch(path, 3000000);
    ASSERT_EQ(TcfgLock(h.get()), 0);
    ASSERT_EQ(TcfgUnlock(h.get()), 0);
    EXPECT_EQ(FirstChildName(h.get()), "Z");
    // A reload from a file reports just the update phase. A memory image also reports a lock and
    // an unlock phase before it, as the next test shows.
    EXPECT_EQ(g_phases, std::vector<int>{TCFG_UPDATE_UPDATE});

    // A file handle without a mutex reloads too; a missing file keeps the copy.
    Handle plain(TcfgOpenFile(path.c_str(), TCFG_OPEN_NONE));
    ASSERT_TRUE(plain);
    ::unlink(path.c_str());
    // No unlock follows, as this handle was opened without a mutex. The file is gone by now, so
    // the name read next comes from the copy in memory.
    EXPECT_EQ(TcfgLock(plain.get()), 0);
    EXPECT_EQ(FirstChildName(plain.get()), "Z");
    EXPECT_EQ(TcfgOpenFile(path.c_str(), TCFG_OPEN_NONE), nullptr);
    EXPECT_EQ(TcfgOpenFile(nullptr, TCFG_OPEN_NONE), nullptr);
    EXPECT_EQ(TcfgOpenFile(::testing::TempDir().c_str(), TCFG_OPEN_NONE), nullptr);  // a directory
}

TEST(CfgImageReload, MemoryImageFollowsItsSequenceAndStopsOnABadImage) {
    // The caller's image lives in a larger buffer so that it can grow.
    Bytes small = Image(CfgNode{"Root", {{"v", "1"}}, {""}, {CfgNode{"First", {}, {}, {}}}});
    // The handle keeps the address it was opened with, so the later images are copied into this
    // same buffer. Its 4096 bytes are more than the image needs, which works because bytes after
    // the string area are accepted.
    Bytes buffer(4096, 0);
    std::copy(small.begin(), small.end(), buffer.begin());
    Handle h(TcfgOpenMappedImageSized(buffer.data(), buffer.size()));
    ASSERT_TRUE(h);
    g_phases.clear();
    ASSERT_EQ(TcfgRegisterUpdateCallback(h.get(), RecordPhase, nullptr), 0);
    // Working copy and buffer both have Sequence 0, the default of the Image helper, so there is
    // nothing to copy.
    EXPECT_EQ(TcfgIsUpdateNeeded(h.get()), 0);

    // A larger image with a new Sequence: copied in (into a larger working copy).
    Bytes bigger = Image(Fixture(), 7);
    // Makes sure that the reload really has to grow the working copy; with equal sizes that path
    // would go untested.
    ASSERT_GT(bigger.size(), small.size());
    std::copy(bigger.begin(), bigger.end(), buffer.begin());
    // The buffer now says 7 while the working copy still has 0. Asking does not copy anything;
    // that happens in TcfgLock, after which the two agree again.
    EXPECT_EQ(TcfgIsUpdateNeeded(h.get()), 1);
    ASSERT_EQ(TcfgLock(h.get()), 0);
    ASSERT_EQ(TcfgUnlock(h.get()), 0);
    EXPECT_EQ(FirstChildName(h.get()), "A");
    EXPECT_EQ(TcfgIsUpdateNeeded(h.get()), 0);
    // The order matters: the source is locked and unlocked around the copying, and the update is
    // announced afterwards.
    EXPECT_EQ(g_phases,
              (std::vector<int>{TCFG_UPDATE_LOCK, TCFG_UPDATE_UNLOCK, TCFG_UPDATE_UPDATE}));

    // An invalid image with a new Sequence: one attempt, the copy stays.
    g_phases.clear();
    Bytes bad = Image(Fixture(), 8);
    // Claims far more elements than the image can hold. The Sequence of 8 differs from the copy's
    // 7, so the handle tries the reload and then finds the image invalid.
    Put32(bad, kElemCnt, 0x7FFFFFFF);
    std::copy(bad.begin(), bad.end(), buffer.begin());
    ASSERT_EQ(TcfgLock(h.get()), 0);
    ASSERT_EQ(TcfgUnlock(h.get()), 0);
    EXPECT_EQ(FirstChildName(h.get()), "A");
    // The lock is followed by its unlock even when the image is refused, so a callback that holds
    // a real lock gets to release it. The update phase is missing because the working copy did not
    // change.
    EXPECT_EQ(g_phases, (std::vector<int>{TCFG_UPDATE_LOCK, TCFG_UPDATE_UNLOCK}));
}

}  // namespace
