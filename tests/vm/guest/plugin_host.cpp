/*
 * Loads a capture plugin as a shared library and plays its host for the tests. The constructor
 * resolves the four entry points and allocates the zeroed globals whose slots the plugin fills.
 * Call init() first, since it hands those globals over, then run(). next_frame() then waits on
 * slot 0's condition variable and copies a frame out under the slot's lock. Every entry point is
 * called for input 0, and the lookups read that slot too.
 */
#include "plugin_host.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

std::string env_or(const char *name, const char *fallback)
{
    const char *v = std::getenv(name);
    // A variable that is set but empty counts as unset.
    return v && *v ? v : fallback;
}

namespace {
template <typename Fn> Fn lookup(void *handle, const char *name)
{
    void *sym = dlsym(handle, name);
    if (!sym)
        throw std::runtime_error(std::string("plugin lacks ") + name);
    return reinterpret_cast<Fn>(sym);
}
}  // namespace

PluginHost::PluginHost()
{
    std::string path = env_or("TESSIK_PLUGIN", "/opt/tessik/input_tessik.so");
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_)
        throw std::runtime_error(std::string("dlopen: ") + dlerror());
    init_ = lookup<input_init_fn>(handle_, "input_init");
    run_ = lookup<input_run_fn>(handle_, "input_run");
    stop_ = lookup<input_stop_fn>(handle_, "input_stop");
    cmd_ = lookup<input_cmd_fn>(handle_, "input_cmd");

    // Zeroed memory gives each slot a null frame and zero counts, so next_frame() waits and the
    // lookups find nothing until the plugin fills them.
    globals_ = static_cast<host_globals *>(std::calloc(1, sizeof(host_globals)));
    for (auto &s : globals_->inputs) {
        pthread_mutex_init(&s.frame_lock, nullptr);
        pthread_cond_init(&s.frame_ready, nullptr);
    }
}

PluginHost::~PluginHost()
{
    // The capture thread is detached and may still be ending: the records
    // and the library stay in place until the process exits.
    if (running_)
        request_stop();
}

int PluginHost::init(const std::vector<std::string> &args)
{
    // argv will point into these strings' own buffers, so words_ is a member and is complete
    // before any pointer is taken: growing the vector later could move them.
    words_.clear();
    words_.push_back("tessik-guest");
    words_.insert(words_.end(), args.begin(), args.end());
    params_ = input_params{};
    params_.argc = static_cast<int32_t>(words_.size());
    for (size_t i = 0; i < words_.size() && i < INPUT_PARAMS_MAX_ARGS; ++i)
        params_.argv[i] = words_[i].data();
    params_.host = globals_;
    return init_(&params_, 0);
}

int PluginHost::run()
{
    running_ = true;
    return run_(0);
}

int PluginHost::stop()
{
    running_ = false;
    return stop_(0);
}

int PluginHost::cmd(uint32_t control, uint32_t group, int32_t value)
{
    return cmd_(0, control, group, value);
}

void PluginHost::request_stop()
{
    running_ = false;
    __atomic_store_n(&globals_->stop_requested, 1, __ATOMIC_SEQ_CST);
}

std::optional<PublishedFrame> PluginHost::next_frame(std::chrono::milliseconds timeout)
{
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    // pthread_cond_timedwait needs tv_nsec below one second, so the excess is carried. With 1500
    // ms and tv_nsec at 700000000, ns is 1200000000: tv_sec grows by 1 + 1 and tv_nsec becomes
    // 200000000.
    long long ns = deadline.tv_nsec + (timeout.count() % 1000) * 1000000LL;
    deadline.tv_sec += timeout.count() / 1000 + ns / 1000000000LL;
    deadline.tv_nsec = ns % 1000000000LL;

    input_slot &s = slot();
    pthread_mutex_lock(&s.frame_lock);
    // A frame is new when its capture time differs from the last one seen.
    while (s.frame == nullptr || s.frame_size == 0 ||
           (s.frame_time.tv_sec == last_time_.tv_sec && s.frame_time.tv_usec == last_time_.tv_usec)) {
        // The deadline is absolute, so spurious wakeups and repeated frames don't lengthen the
        // wait.
        if (pthread_cond_timedwait(&s.frame_ready, &s.frame_lock, &deadline) == ETIMEDOUT) {
            pthread_mutex_unlock(&s.frame_lock);
            return std::nullopt;
        }
    }
    PublishedFrame f;
    f.bytes.assign(s.frame, s.frame + s.frame_size);
    f.time = s.frame_time;
    // Only the latest frame is kept in the slot, so a slow caller skips those published in
    // between.
    last_time_ = s.frame_time;
    pthread_mutex_unlock(&s.frame_lock);
    return f;
}

const control_entry *PluginHost::find_control(uint32_t id) const
{
    const input_slot &s = globals_->inputs[0];
    for (int i = 0; i < s.control_count; ++i)
        if (s.controls[i].query.id == id)
            return &s.controls[i];
    return nullptr;
}

const control_entry *PluginHost::find_control(const char *name) const
{
    const input_slot &s = globals_->inputs[0];
    // The bound keeps the comparison inside the array when a name fills it without a terminator.
    for (int i = 0; i < s.control_count; ++i)
        if (std::strncmp(reinterpret_cast<const char *>(s.controls[i].query.name), name,
                         sizeof s.controls[i].query.name) == 0)
            return &s.controls[i];
    return nullptr;
}

const format_entry &PluginHost::current_format() const
{
    const input_slot &s = globals_->inputs[0];
    if (s.current_format < 0 || s.current_format >= s.format_count)
        throw std::runtime_error("current_format is not an index of the format list");
    return s.formats[s.current_format];
}
