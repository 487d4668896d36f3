#include "shell/gtk/child_processes.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "../wait_until.hpp"

namespace qv::shell::gtk {
namespace {

using namespace std::chrono_literals;

using qv::test::wait_until;

char process_state(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto name_end = stat.rfind(')');
    return name_end == std::string::npos || name_end + 2 >= stat.size() ? '?' : stat[name_end + 2];
}

// A child process that takes the given name and runs until it is let go.
class NamedChild {
  public:
    explicit NamedChild(const char* name) {
        int ready[2];
        int hold[2];
        if (pipe(ready) != 0 || pipe(hold) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // Only calls that are safe in the child of a process with threads.
            prctl(PR_SET_NAME, name);
            close(hold[1]);
            char byte = 1;
            if (write(ready[1], &byte, 1) != 1) _exit(1);
            while (read(hold[0], &byte, 1) > 0) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(hold[0]);
        hold_ = hold[1];
        char byte = 0;
        if (pid_ < 0 || read(ready[0], &byte, 1) != 1) pid_ = -1;
        close(ready[0]);
    }
    ~NamedChild() {
        let_go();
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    NamedChild(const NamedChild&) = delete;
    NamedChild& operator=(const NamedChild&) = delete;

    pid_t pid() const { return pid_; }
    // The child ends; it stays a zombie until the destructor reaps it.
    void let_go() {
        if (hold_ >= 0) close(hold_);
        hold_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int hold_ = -1;
};

TEST(ChildProcessesTest, FindsARunningChildByItsExactName) {
    struct Case {
        const char* child;
        std::string_view asked;
        bool running;
    };
    const Case cases[] = {
        {"WebKitNetworkPr", network_process_name, true},
        // WebKit's web process is not the one that writes the page's storage.
        {"WebKitWebProces", network_process_name, false},
        {"WebKitNetwork", network_process_name, false},
        {"WebKitWebProces", "WebKitWebProces", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.child) + " asked as " + std::string(c.asked));
        NamedChild child(c.child);
        ASSERT_GT(child.pid(), 0);
        EXPECT_EQ(child_process_running(c.asked), c.running);
    }
}

TEST(ChildProcessesTest, AChildThatEndedCountsAsEndedBeforeItIsReaped) {
    NamedChild child("WebKitNetworkPr");
    ASSERT_GT(child.pid(), 0);
    ASSERT_TRUE(child_process_running(network_process_name));
    child.let_go();
    ASSERT_TRUE(wait_until([&] { return process_state(child.pid()) == 'Z'; }, 60s));
    EXPECT_FALSE(child_process_running(network_process_name));
}

TEST(ChildProcessesTest, FindsAChildStartedByAnotherThread) {
    // WebKit starts its helpers from threads of its own; each thread lists only its children.
    std::unique_ptr<NamedChild> child;
    std::promise<void> started;
    std::promise<void> checked;
    std::thread starter([&] {
        child = std::make_unique<NamedChild>("WebKitNetworkPr");
        started.set_value();
        checked.get_future().wait();  // the child stays this thread's while it is looked for
    });
    started.get_future().wait();
    const bool running = child_process_running(network_process_name);
    checked.set_value();
    starter.join();
    ASSERT_GT(child->pid(), 0);
    EXPECT_TRUE(running);
}

}  // namespace
}  // namespace qv::shell::gtk
