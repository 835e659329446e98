// The production library's dynamic symbol table: exactly the host entry
// points, the exported helpers and the slot table, and nothing else.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

struct Symbol {
    std::string name;
    char kind;  // nm's letter: T text, D/B data
};

// Runs nm through a shell pipe and keeps one Symbol per output line. Failures don't throw: the
// caller gets an empty or partial list.
std::vector<Symbol> defined_dynamic_symbols(const std::string &library) {
    // The quotes keep a path containing spaces as a single shell argument.
    const std::string command = "nm -D --defined-only '" + library + "'";
    FILE *pipe = popen(command.c_str(), "r");
    // An empty list still fails the test, because the expected sets are not empty.
    if (!pipe) return {};
    std::vector<Symbol> out;
    char line[512];
    while (fgets(line, sizeof line, pipe)) {
        std::istringstream words(line);
        std::string address, kind, name;
        // A line such as "0000000000001139 T input_run" gives {"input_run", 'T'}; lines with fewer
        // than three words are skipped.
        if (words >> address >> kind >> name) out.push_back({name, kind[0]});
    }
    // A non-zero status means the shell or nm failed; the check is non-fatal, so the symbols read
    // so far are still returned.
    EXPECT_EQ(pclose(pipe), 0) << command;
    return out;
}

TEST(ExportedSymbols, AreExactlyTheHostInterface) {
    const std::set<std::string> functions = {
        "input_init",
        "input_run",
        "input_stop",
        "input_cmd",
        "input_frames_needed",  // the plugin's one addition to the host interface: optional for hosts
        "help",
        "cam_thread",
        "cam_cleanup",
        "init_videoIn",
        "close_v4l2",
        "setResolution",
        "xioctl",
        "uvcGrab",
        "is_huffman",
        "memcpy_picture",
        "enumerateControls",
        "control_readed",
        "v4l2GetControl",
        "v4l2SetControl",
        "v4l2ResetControl",
        "dest_buffer",
        "compress_yuyv_to_jpeg",
        "compress_yuv420_to_jpeg",
        "yuv420p_to_bgr",
        "initDynCtrls",
    };
    const std::set<std::string> data = {"cams"};

    std::set<std::string> found_functions, found_data, other;
    for (const Symbol &symbol : defined_dynamic_symbols(TESSIK_PLUGIN_PATH)) {
        // Weak symbols (W) and indirect functions (i) count as functions, so a leaked inline or
        // template function also breaks the comparison below.
        if (symbol.kind == 'T' || symbol.kind == 'W' || symbol.kind == 'i')
            found_functions.insert(symbol.name);
        else if (symbol.kind == 'B' || symbol.kind == 'D' || symbol.kind == 'V')
            found_data.insert(symbol.name);
        else
            other.insert(symbol.name + " (" + symbol.kind + ")");
    }
    // Set equality catches both a missing export and an extra one.
    EXPECT_EQ(found_functions, functions);
    EXPECT_EQ(found_data, data);
    // The message is evaluated only on failure, so begin() is never dereferenced on an empty set.
    EXPECT_TRUE(other.empty()) << *other.begin();
}

}  // namespace
