/*
 * Puts ten thousand calls in flight at once on a two-worker Runtime and checks that each is
 * answered exactly once with the expected reply. Both workers are first held on a Gate, so the
 * calls are all dispatched before they are released. The calls cycle through a good echo, an echo
 * missing its key, a throwing command and an unknown name. Unknown names are answered during
 * dispatch, which is why only a quarter of the replies exist before the gate opens. The runtime is
 * destroyed before the replies are checked.
 */
#include <condition_variable>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_task.hpp"
#include "app/dispatch.hpp"
#include "reply_inbox.hpp"

namespace qv::app {
namespace {

using testing::Gate;
using testing::ReplyInbox;

TEST(DispatchStress, TenThousandCallsInFlightAreEachAnsweredOnce) {
    constexpr std::size_t kCalls = 10'000;
    constexpr unsigned kWorkers = 2;
    auto inbox = ReplyInbox::create();
    {
        Runtime runtime(Runtime::Options{.workers = kWorkers});
        CommandTable table({
            command_row("echo", keys(string_key("text")), [](std::string text) { return text; }),
            command_row("explode", keys(), []() -> int { throw std::runtime_error("boom"); }),
        });

        // Every worker is held until all calls have been dispatched, so all are in flight at once.
        Gate go;
        std::mutex mutex;
        std::condition_variable cv;
        unsigned held = 0;
        for (unsigned i = 0; i < kWorkers; ++i) {
            // Each posted job counts itself under the mutex, wakes the waiting thread, and then
            // blocks on go until every call has been dispatched.
            asio::post(runtime.worker_executor(i), [&] {
                {
                    std::lock_guard lock(mutex);
                    ++held;
                }
                cv.notify_all();
                go.wait();
            });
        }
        {
            std::unique_lock lock(mutex);
            // Waits, bounded by 30 seconds, until both jobs have started, so both workers are
            // occupied before any call is made.
            ASSERT_TRUE(
                cv.wait_for(lock, std::chrono::seconds(30), [&] { return held == kWorkers; }));
        }

        for (std::size_t i = 0; i < kCalls; ++i) {
            // i % 4 picks the kind, and the check below uses the same split, so 10,000 calls give
            // 2,500 of each kind.
            switch (i % 4) {
                case 0:
                    answer_command_call(inbox->call("echo", Json{{"text", std::to_string(i)}}, i),
                                        table, runtime);
                    break;
                case 1:
                    answer_command_call(inbox->call("echo", Json::object(), i), table, runtime);
                    break;
                case 2:
                    answer_command_call(inbox->call("explode", Json(nullptr), i), table, runtime);
                    break;
                default:
                    // "echo " with a trailing space is not a row name, so this call is answered
                    // not found at once.
                    answer_command_call(inbox->call("echo ", Json::object(), i), table, runtime);
            }
        }
        EXPECT_EQ(inbox->entries().size(), kCalls / 4);  // only the unknown names so far
        go.open();
        // All replies must arrive before the block ends and the runtime is torn down.
        ASSERT_TRUE(inbox->wait_for(kCalls));
    }

    // The run time has ended every task: a doubled reply would have arrived by now.
    const auto replies = inbox->entries();
    ASSERT_EQ(replies.size(), kCalls);
    EXPECT_EQ(inbox->dropped(), 0u);
    // Tallies the replies per call number. Every tally must end at exactly 1, so a missing or a
    // doubled reply fails.
    std::vector<int> seen(kCalls, 0);
    const std::regex panicked(R"re(Task join error: task [0-9]+ panicked with message "boom")re");
    for (const auto& [call, reply] : replies) {
        ASSERT_LT(call, kCalls);
        ++seen[call];
        switch (call % 4) {
            case 0:
                EXPECT_TRUE(reply.ok);
                EXPECT_EQ(reply.value, Json(std::to_string(call)));
                break;
            case 1:
                EXPECT_EQ(reply.value,
                          Json("invalid args `text` for command `echo`: command echo missing "
                               "required key text"));
                break;
            case 2:
                EXPECT_TRUE(std::regex_match(reply.value.get<std::string>(), panicked));
                break;
            default:
                // The name goes into the text as sent, so its trailing space plus the separator
                // give the two spaces.
                EXPECT_EQ(reply.value, Json("Command echo  not found"));
        }
    }
    for (std::size_t i = 0; i < kCalls; ++i) ASSERT_EQ(seen[i], 1) << "call " << i;
}

}  // namespace
}  // namespace qv::app
