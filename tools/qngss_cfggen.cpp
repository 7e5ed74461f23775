// qngss_cfggen: turns the readable security configuration (XML) into the
// binary configuration image of the security-services library.
//
//   qngss_cfggen --input FILE.xml --platform linux|macos
//                [--cpp OUT.cpp] [--image OUT.bin] [--summary]
//
// --cpp writes a C++ source that defines qngssConfigData and
// qngssConfigDataSize; --image writes the raw image; --summary prints the
// record counts and the image size.
//
// The XML reader handles the fixed shape of that file only: one root
// element, elements with attributes, comments, an XML declaration, the five
// predefined entities and numeric character references to ASCII. An element
// written with an opening and a closing tag and no child elements carries one
// data text: its words joined by single blanks (possibly none). A
// self-closing element, or one with child elements, carries none. The
// attribute "platform" is read here only: an element marked for the other
// platform is dropped with everything below it.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <expected>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "qngss/cfg_image_writer.h"

namespace {

struct XmlElement {
    std::string sName;
    std::vector<std::pair<std::string, std::string>> aAttributes;
    std::string sText;
    bool bSelfClosed = false;
    int nLine = 0;
    std::vector<XmlElement> aChildren;
};

class XmlReader {
public:
    explicit XmlReader(std::string_view text) : m_s(text) {}

    std::expected<XmlElement, std::string> Document() {
        SkipMisc();
        if (Peek() != '<') {
            return Fail("expected the root element");
        }
        auto root = Element(0);
        if (!root) {
            return root;
        }
        SkipMisc();
        if (m_pos != m_s.size()) {
            return Fail("unexpected text after the root element");
        }
        return root;
    }

private:
    static constexpr int kMaxDepth = 64;

    std::unexpected<std::string> Fail(const std::string& what) const {
        return std::unexpected("line " + std::to_string(m_line) + ": " + what);
    }
    char Peek() const { return m_pos < m_s.size() ? m_s[m_pos] : '\0'; }
    bool StartsWith(std::string_view p) const { return m_s.substr(m_pos).starts_with(p); }
    void Advance(std::size_t n) {
        for (std::size_t i = 0; i < n && m_pos < m_s.size(); ++i) {
            if (m_s[m_pos++] == '\n') {
                ++m_line;
            }
        }
    }
    void SkipSpace() {
        while (m_pos < m_s.size() && std::isspace(static_cast<unsigned char>(m_s[m_pos]))) {
            Advance(1);
        }
    }
    bool SkipPast(std::string_view end) {
        std::size_t at = m_s.find(end, m_pos);
        if (at == std::string_view::npos) {
            return false;
        }
        Advance(at + end.size() - m_pos);
        return true;
    }
    // White space, comments and processing instructions around the root.
    void SkipMisc() {
        for (;;) {
            SkipSpace();
            if (StartsWith("<!--")) {
                if (!SkipPast("-->")) {
                    m_pos = m_s.size();
                }
            } else if (StartsWith("<?")) {
                if (!SkipPast("?>")) {
                    m_pos = m_s.size();
                }
            } else {
                return;
            }
        }
    }
    static bool NameChar(char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
               c == ':';
    }
    std::string Name() {
        std::size_t start = m_pos;
        while (m_pos < m_s.size() && NameChar(m_s[m_pos])) {
            ++m_pos;
        }
        return std::string(m_s.substr(start, m_pos - start));
    }

    std::expected<std::string, std::string> Decode(std::string_view raw) const {
        std::string out;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '&') {
                out.push_back(raw[i]);
                continue;
            }
            std::size_t semi = raw.find(';', i);
            if (semi == std::string_view::npos) {
                return Fail("unterminated entity");
            }
            std::string_view ent = raw.substr(i + 1, semi - i - 1);
            if (ent == "amp") {
                out.push_back('&');
            } else if (ent == "lt") {
                out.push_back('<');
            } else if (ent == "gt") {
                out.push_back('>');
            } else if (ent == "quot") {
                out.push_back('"');
            } else if (ent == "apos") {
                out.push_back('\'');
            } else if (ent.size() > 1 && ent[0] == '#') {
                bool hex = ent[1] == 'x';
                std::string digits(ent.substr(hex ? 2 : 1));
                char* end = nullptr;
                unsigned long v = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
                if (digits.empty() || *end != '\0' || v == 0 || v > 127) {
                    return Fail("unsupported character reference &" + std::string(ent) + ";");
                }
                out.push_back(static_cast<char>(v));
            } else {
                return Fail("unknown entity &" + std::string(ent) + ";");
            }
            i = semi;
        }
        return out;
    }

    std::expected<XmlElement, std::string> Element(int depth) {
        if (depth > kMaxDepth) {
            return Fail("elements nested too deeply");
        }
        XmlElement e;
        e.nLine = m_line;
        Advance(1);  // '<'
        e.sName = Name();
        if (e.sName.empty()) {
            return Fail("expected an element name");
        }
        std::set<std::string> seen;
        for (;;) {
            SkipSpace();
            if (StartsWith("/>")) {
                Advance(2);
                e.bSelfClosed = true;
                return e;
            }
            if (Peek() == '>') {
                Advance(1);
                break;
            }
            std::string name = Name();
            if (name.empty()) {
                return Fail("malformed attribute in <" + e.sName + ">");
            }
            SkipSpace();
            if (Peek() != '=') {
                return Fail("attribute " + name + " without a value");
            }
            Advance(1);
            SkipSpace();
            char quote = Peek();
            if (quote != '"' && quote != '\'') {
                return Fail("attribute " + name + " value not quoted");
            }
            Advance(1);
            std::size_t end = m_s.find(quote, m_pos);
            if (end == std::string_view::npos) {
                return Fail("unterminated value of attribute " + name);
            }
            std::string_view raw = m_s.substr(m_pos, end - m_pos);
            if (raw.find('<') != std::string_view::npos) {
                return Fail("'<' in the value of attribute " + name);
            }
            auto value = Decode(raw);
            if (!value) {
                return std::unexpected(value.error());
            }
            Advance(end + 1 - m_pos);
            if (!seen.insert(name).second) {
                return Fail("attribute " + name + " repeated in <" + e.sName + ">");
            }
            e.aAttributes.emplace_back(std::move(name), std::move(*value));
        }
        // Content: text, comments and child elements up to the end tag.
        for (;;) {
            std::size_t lt = m_s.find('<', m_pos);
            if (lt == std::string_view::npos) {
                return Fail("missing </" + e.sName + ">");
            }
            auto text = Decode(m_s.substr(m_pos, lt - m_pos));
            if (!text) {
                return std::unexpected(text.error());
            }
            e.sText += *text;
            Advance(lt - m_pos);
            if (StartsWith("<!--")) {
                if (!SkipPast("-->")) {
                    return Fail("unterminated comment");
                }
            } else if (StartsWith("</")) {
                Advance(2);
                std::string name = Name();
                SkipSpace();
                if (name != e.sName || Peek() != '>') {
                    return Fail("expected </" + e.sName + ">");
                }
                Advance(1);
                return e;
            } else if (StartsWith("<?") || StartsWith("<!")) {
                return Fail("unsupported markup inside <" + e.sName + ">");
            } else {
                auto child = Element(depth + 1);
                if (!child) {
                    return child;
                }
                e.aChildren.push_back(std::move(*child));
            }
        }
    }

    std::string_view m_s;
    std::size_t m_pos = 0;
    int m_line = 1;
};

std::string Words(const std::string& text) {
    std::istringstream in(text);
    std::string word;
    std::string out;
    while (in >> word) {
        if (!out.empty()) {
            out.push_back(' ');
        }
        out += word;
    }
    return out;
}

bool OnlySpace(const std::string& s) {
    for (char c : s) {
        if (!std::isspace(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// XML element -> image node for one platform. `keep` is false when the
// element belongs to the other platform.
std::expected<qngss::CfgNode, std::string> Convert(const XmlElement& x, const std::string& platform,
                                                   bool* keep) {
    qngss::CfgNode n;
    n.sName = x.sName;
    *keep = true;
    for (const auto& [name, value] : x.aAttributes) {
        if (name == "platform") {
            if (value != "linux" && value != "macos") {
                return std::unexpected("line " + std::to_string(x.nLine) +
                                       ": platform must be linux or macos");
            }
            *keep = value == platform;
        } else {
            n.aAttributes.emplace_back(name, value);
        }
    }
    if (!x.aChildren.empty()) {
        if (!OnlySpace(x.sText)) {
            return std::unexpected("line " + std::to_string(x.nLine) + ": <" + x.sName +
                                   "> mixes text and child elements");
        }
        for (const XmlElement& c : x.aChildren) {
            bool keepChild = true;
            auto child = Convert(c, platform, &keepChild);
            if (!child) {
                return child;
            }
            if (keepChild) {
                n.aChildren.push_back(std::move(*child));
            }
        }
    } else if (!x.bSelfClosed) {
        n.aData.push_back(Words(x.sText));
    }
    return n;
}

struct Counts {
    std::size_t uElements = 0, uAttributes = 0, uData = 0;
};

void Count(const qngss::CfgNode& n, Counts& c) {
    ++c.uElements;
    c.uAttributes += n.aAttributes.size();
    c.uData += n.aData.size();
    for (const auto& k : n.aChildren) {
        Count(k, c);
    }
}

std::string CppSource(const std::vector<std::uint8_t>& image, const std::string& input,
                      const std::string& platform) {
    std::ostringstream out;
    std::string base = input.substr(input.find_last_of('/') + 1);
    out << "// Generated by qngss_cfggen from " << base << " (" << platform
        << " build); do not edit.\n"
        << "#include \"qngss/builtin_config.h\"\n\n"
        << "extern \"C\" {\n\n"
        << "alignas(8) const unsigned char qngssConfigData[" << image.size() << "] = {\n";
    char buf[8];
    for (std::size_t i = 0; i < image.size(); ++i) {
        if (i % 16 == 0) {
            out << "   ";
        }
        std::snprintf(buf, sizeof buf, " 0x%02X,", image[i]);
        out << buf;
        if (i % 16 == 15 || i + 1 == image.size()) {
            out << '\n';
        }
    }
    out << "};\n\nconst size_t qngssConfigDataSize = " << image.size()
        << ";\n\n}  // extern \"C\"\n";
    return out.str();
}

bool WriteFile(const std::string& path, const void* data, std::size_t n) {
    std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
        if (!f) {
            return false;
        }
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: qngss_cfggen --input FILE.xml --platform linux|macos "
                 "[--cpp OUT.cpp] [--image OUT.bin] [--summary]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string input, platform, cppOut, imageOut;
    bool summary = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&](std::string& into) {
            if (i + 1 >= argc) {
                return false;
            }
            into = argv[++i];
            return true;
        };
        bool ok = true;
        if (a == "--input") {
            ok = next(input);
        } else if (a == "--platform") {
            ok = next(platform);
        } else if (a == "--cpp") {
            ok = next(cppOut);
        } else if (a == "--image") {
            ok = next(imageOut);
        } else if (a == "--summary") {
            summary = true;
        } else {
            ok = false;
        }
        if (!ok) {
            return Usage();
        }
    }
    if (input.empty() || (platform != "linux" && platform != "macos")) {
        return Usage();
    }
    std::ifstream in(input, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "qngss_cfggen: cannot read %s\n", input.c_str());
        return 1;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto xml = XmlReader(text).Document();
    if (!xml) {
        std::fprintf(stderr, "qngss_cfggen: %s: %s\n", input.c_str(), xml.error().c_str());
        return 1;
    }
    bool keep = true;
    auto tree = Convert(*xml, platform, &keep);
    if (!tree || !keep) {
        std::fprintf(stderr, "qngss_cfggen: %s: %s\n", input.c_str(),
                     tree ? "root element excluded by platform" : tree.error().c_str());
        return 1;
    }
    auto image = qngss::WriteCfgImage(*tree);
    if (!image) {
        std::fprintf(stderr, "qngss_cfggen: %s: %s\n", input.c_str(), image.error().c_str());
        return 1;
    }
    if (!cppOut.empty()) {
        std::string src = CppSource(*image, input, platform);
        if (!WriteFile(cppOut, src.data(), src.size())) {
            std::fprintf(stderr, "qngss_cfggen: cannot write %s\n", cppOut.c_str());
            return 1;
        }
    }
    if (!imageOut.empty() && !WriteFile(imageOut, image->data(), image->size())) {
        std::fprintf(stderr, "qngss_cfggen: cannot write %s\n", imageOut.c_str());
        return 1;
    }
    if (summary) {
        Counts c;
        Count(*tree, c);
        std::printf("elements %zu attributes %zu data %zu bytes %zu\n", c.uElements, c.uAttributes,
                    c.uData, image->size());
    }
    return 0;
}
