// Fuzzer-chosen argument vectors through the plugin's option parsing: the
// words of the input, split at NUL bytes. Whatever the words, parsing ends
// with the help text or with settings in their ranges, and opens no device.
#include "input_tessik.h"
#include "simcam.h"

#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    constexpr size_t MAX_WORDS = 64;
    std::vector<std::string> words{"input_tessik.so"};
    std::string word;
    for (size_t i = 0; i < size && words.size() < MAX_WORDS; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word += char(data[i]);
        }
    }
    if (words.size() < MAX_WORDS) words.push_back(word);
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    gquality = 80;
    minimum_size = 0;
    dynctrls = 1;
    simcam::clear_requests();
    slot_options options;
    const int result = parse_options(int(words.size()), argv.data(), options);
    if (result != OPTIONS_OK && result != OPTIONS_HELP) abort();
    if (!simcam::requests().empty() || simcam::open_handles() != 0) abort();
    if (gquality < 0 || gquality > 100 || minimum_size < 0 || (dynctrls != 0 && dynctrls != 1)) abort();
    if (result == OPTIONS_OK) {
        if (!options.device || options.fps < 1) abort();
        if (options.format != V4L2_PIX_FMT_MJPEG && options.format != V4L2_PIX_FMT_YUV420) abort();
    }
    return 0;
}
