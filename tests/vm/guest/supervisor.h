// camhost under a supervisor that stands in for systemd's Restart=on-failure,
// for the guest jobs that end camhost on purpose (an unplug, a stall).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Restarts camhost whenever it ends, as systemd's Restart=on-failure does;
// the restart waits for allow_restart() (standing in for RestartSec), so that
// the test can unload the driver first. Every exit is recorded.
class Supervisor {
    using Clock = std::chrono::steady_clock;

  public:
    struct Exit {
        int status;
        Clock::time_point at;
    };

    explicit Supervisor(std::vector<std::string> args) : args_(std::move(args)) {
        thread_ = std::thread([this] { loop(); });
    }
    ~Supervisor() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            restart_allowed_ = true;
            if (pid_ > 0) kill(pid_, SIGTERM);
        }
        cv_.notify_all();
        thread_.join();
    }
    // The next exit after `seen` earlier ones, within `bound`.
    std::optional<Exit> wait_exit(size_t seen, std::chrono::milliseconds bound) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, bound, [&] { return exits_.size() > seen; })) return std::nullopt;
        return exits_[seen];
    }
    void allow_restart() {
        std::lock_guard lock(mutex_);
        restart_allowed_ = true;
        cv_.notify_all();
    }
    bool running() {
        std::lock_guard lock(mutex_);
        return pid_ > 0;
    }
    int starts() {
        std::lock_guard lock(mutex_);
        return starts_;
    }

  private:
    void loop() {
        std::vector<std::string> args = args_;
        for (;;) {
            pid_t pid;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return restart_allowed_; });
                if (stopping_) return;
                restart_allowed_ = false;
                pid = spawn(args);
                pid_ = pid;
                ++starts_;
            }
            int status = 0;
            waitpid(pid, &status, 0);
            std::lock_guard lock(mutex_);
            pid_ = -1;
            exits_.push_back({WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), Clock::now()});
            cv_.notify_all();
            if (stopping_) return;
            args = args_;
            args.push_back("--wait-device");
            args.push_back("inf");
        }
    }
    // camhost's standard output and error go to /tmp/camhost.err, one after the other.
    static pid_t spawn(const std::vector<std::string> &args) {
        const pid_t pid = fork();
        if (pid == 0) {
            const int err = open("/tmp/camhost.err", O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(err, 1);
            dup2(err, 2);
            std::vector<std::string> copy = args;
            std::vector<char *> argv;
            for (auto &a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            std::_Exit(127);
        }
        return pid;
    }

    std::vector<std::string> args_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Exit> exits_;
    pid_t pid_ = -1;
    int starts_ = 0;
    bool restart_allowed_ = true;
    bool stopping_ = false;
    std::thread thread_;
};
