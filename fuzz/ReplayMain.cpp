// Replays saved inputs through a fuzz target's entry point without libFuzzer:
// the known answers of fuzz/seeds/<target> and the inputs that once crashed a
// decoder, kept in fuzz/regressions/<target>. Each argument is a file or a
// folder of files; a folder that does not exist counts as empty. The run
// fails when no input was found at all, so a mistyped path cannot pass.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

bool replayFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    const std::vector<char> aby((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
    std::fprintf(stderr, "replay %s (%zu bytes)\n", path.c_str(), aby.size());
    // A copy of exactly the input's size, so that a read past its end is one
    // that a memory checker sees.
    std::vector<std::uint8_t> copy(aby.begin(), aby.end());
    LLVMFuzzerTestOneInput(copy.empty() ? nullptr : copy.data(), copy.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t uInputs = 0;
    for (int i = 1; i < argc; ++i) {
        const fs::path arg(argv[i]);
        std::error_code ec;
        if (fs::is_regular_file(arg, ec)) {
            if (!replayFile(arg))
                return 1;
            ++uInputs;
            continue;
        }
        if (!fs::is_directory(arg, ec))
            continue;
        std::vector<fs::path> aFiles;
        for (const auto& entry : fs::directory_iterator(arg))
            if (entry.is_regular_file())
                aFiles.push_back(entry.path());
        std::sort(aFiles.begin(), aFiles.end());
        for (const auto& f : aFiles) {
            if (!replayFile(f))
                return 1;
            ++uInputs;
        }
    }
    if (uInputs == 0) {
        std::fprintf(stderr, "no inputs to replay\n");
        return 1;
    }
    std::fprintf(stderr, "%zu inputs replayed\n", uInputs);
    return 0;
}
