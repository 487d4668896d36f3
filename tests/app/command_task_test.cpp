/*
 * Tests command_row, which builds a CommandRow from a name, a key table and a work function,
 * optionally wrapped by a before step and an after step. A call's arguments are read first, and a
 * read failure is answered without running the work. Otherwise, inside a task on the Runtime, the
 * before step turns the arguments into the work's input, the work runs, the after step maps its
 * result, and the final value is written as JSON through to_json. Work may return a plain value,
 * void, or std::expected, whose error becomes the failure text. A thrown exception becomes a "Task
 * join error" naming the task, and OneReply answers "was cancelled" when it is dropped unsent.
 */
#include "app/command_task.hpp"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/dispatch.hpp"
#include "reply_inbox.hpp"

namespace qv::app {
namespace {

using testing::Gate;
using testing::ReplyInbox;

// Holds the kinds of field the JSON output must handle: a string, a full-range unsigned 64-bit
// integer, a double that may be NaN or infinite, and an optional count.
struct Probe {
    std::string label;
    std::uint64_t bytes = 0;
    double percent = 0;
    std::optional<std::uint32_t> count;
};

// Keys are assigned one by one, and the dumps below expect exactly this order (label, bytes,
// percent, count), so Json keeps insertion order. An empty count is written as null.
void to_json(Json& j, const Probe& p) {
    j = Json::object();
    j["label"] = p.label;
    j["bytes"] = p.bytes;
    j["percent"] = p.percent;
    j["count"] = p.count ? Json(*p.count) : Json(nullptr);
}

struct Unwritable {};

// Conversion always throws, which checks that a failure while writing the result becomes a failure
// reply.
void to_json(Json&, const Unwritable&) {
    throw std::runtime_error("value out of range");
}

class CommandTaskTest : public ::testing::Test {
  protected:
    // Sends one call with the default call number, lets the table dispatch or answer it, and waits
    // on the inbox for the reply. If no reply arrives, a test failure is recorded and a failure
    // reply is returned so the test can go on.
    CommandReply call(std::string name, CallArgs args) {
        answer_command_call(inbox->call(std::move(name), std::move(args)), table, runtime);
        auto entry = inbox->next();
        if (!entry) {
            ADD_FAILURE() << "no reply";
            return CommandReply::failure("(no reply)");
        }
        return entry->reply;
    }

    static std::string error_of(const CommandReply& reply) {
        // A success is rendered as a marker holding the dumped value. Comparing it against an
        // error string then fails readably, instead of get<std::string> throwing on a value that
        // is not a string.
        return reply.ok ? "(success " + reply.value.dump() + ")" : reply.value.get<std::string>();
    }

    // Counts runs of toggle's work, to prove that argument errors stop a call before the work.
    std::atomic<int> toggles{0};
    // The turn row's work waits on this gate for the id "held"; a false wait() turns that reply
    // into a timed-out text.
    Gate held;
    std::shared_ptr<ReplyInbox> inbox = ReplyInbox::create();
    Runtime runtime{Runtime::Options{.workers = 2}};
    CommandTable table{{
        command_row("echo", keys(string_key("text")), [](std::string text) { return text; }),
        command_row(
            "toggle", keys(string_key("name"), bool_key("enabled"), string_key("location")),
            [this](std::string name, bool, std::string) -> std::expected<void, std::string> {
                // The counter is raised before the name check, so a refused toggle still counts as
                // a run of the work.
                ++toggles;
                // This work returns std::expected<void, std::string>: success answers null, and
                // the error text becomes the failure.
                if (name == "locked")
                    return std::unexpected("Cannot toggle startup folder items from here.");
                return {};
            }),
        command_row("clean", keys(string_list_key("categoryIds")),
                    [](std::vector<std::string> ids) {
                        // Each id gets a trailing semicolon, so {"b","a","b"} gives "b;a;b;" with
                        // count 3, and an empty list gives an empty label with count 0.
                        std::string joined;
                        for (const auto& id : ids) joined += id + ";";
                        return Probe{joined, 0, 0, static_cast<std::uint32_t>(ids.size())};
                    }),
        command_row("probes", keys(),
                    [] {
                        // NaN and infinity have no JSON form, and the largest uint64 must survive
                        // unchanged.
                        return std::vector<Probe>{
                            {"max", std::numeric_limits<std::uint64_t>::max(), 12.5, 3},
                            {"nan", 0, std::nan(""), std::nullopt},
                            {"inf", 1, std::numeric_limits<double>::infinity(), 0}};
                    }),
        command_row("explode", keys(), []() -> std::string { throw std::runtime_error("boom"); }),
        command_row(
            "scan", keys(string_key("scanType")),
            before([](std::string type) -> std::expected<std::string, std::string> {
                // The before step checks and rewrites the argument. Only the exact lowercase words
                // pass, and its error text becomes the reply.
                if (type != "quick" && type != "full")
                    return std::unexpected("Invalid scan type: " + type);
                return "Start-MpScan -ScanType " + type;
            }),
            [](std::string script) { return script + " (ran)"; }, after([](std::string output) {
                // The after step receives the work's output with " (ran)" appended, and what it
                // returns is what gets written as JSON.
                return std::vector<std::string>{output, "parsed"};
            })),
        command_row(
            "unparsable", keys(), [] { return std::string("{not json"); },
            after([](std::string) -> std::expected<Probe, std::string> {
                // An after step may fail through std::expected; its error replaces the work's
                // result in the reply.
                return std::unexpected("unreadable output");
            })),
        command_row("early_throw", keys(), before([]() -> std::expected<int, std::string> {
                        // The throw happens in the before step, inside the task.
                        throw std::runtime_error("before");
                    }),
                    [](int) { return 0; }),
        command_row(
            "late_throw", keys(), [] { return 1; },
            after([](int) -> int { throw std::runtime_error("after"); })),
        command_row("unwritable", keys(), [] { return Unwritable{}; }),
        command_row(
            "quiet_work", keys(), [] {}, after([] { return std::string("summarised"); })),
        command_row("failing_work", keys(),
                    []() -> std::expected<std::string, std::string> {
                        // A work's own std::expected error is passed through unchanged as the
                        // failure text.
                        return std::unexpected("ipconfig failed with exit code 1");
                    }),
        command_row("turn", keys(string_key("id")),
                    [this](std::string id) {
                        // Only "held" waits on the gate, which lets a test hold one call of this
                        // row while another call of the same row finishes.
                        if (id == "held" && !held.wait()) return id + " timed out waiting";
                        return id;
                    }),
    }};
};

// Each bad argument set is answered with the read_args text under the row's command name. toggles
// staying 0 shows that no work ran for any of them. A float element in a string list is described
// as floating point.
TEST_F(CommandTaskTest, ArgumentErrorsAreAnsweredBeforeTheWorkRuns) {
    const struct {
        const char* name;
        CallArgs args;
        std::string error;
    } cases[] = {
        {"toggle", Json::object(),
         "invalid args `name` for command `toggle`: command toggle missing required key name"},
        {"toggle", Json{{"name", "App"}},
         "invalid args `enabled` for command `toggle`: command toggle missing required key "
         "enabled"},
        {"toggle", Json{{"name", "App"}, {"enabled", "false"}, {"location", "HKCU"}},
         "invalid args `enabled` for command `toggle`: invalid type: string \"false\", expected a "
         "boolean"},
        {"echo", Json{{"text", nullptr}},
         "invalid args `text` for command `echo`: invalid type: null, expected a string"},
        {"clean", Json{{"categoryIds", {"temp", 1.5}}},
         "invalid args `categoryIds` for command `clean`: invalid type: floating point `1.5`, "
         "expected a string"},
        {"echo", std::vector<std::uint8_t>{0x7b, 0x7d},
         "invalid args `text` for command `echo`: command echo expected a value for key text but "
         "the IPC call used a bytes payload"},
    };
    for (const auto& c : cases) {
        const auto reply = call(c.name, c.args);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(error_of(reply), c.error);
    }
    EXPECT_EQ(toggles, 0);
}

TEST_F(CommandTaskTest, SuccessfulCallsReplyWithTheResultAsJson) {
    // The unknown key is ignored and the string comes back with its spaces kept.
    EXPECT_EQ(call("echo", Json{{"text", "  as sent  "}, {"other", 1}}).value, Json("  as sent  "));

    const auto toggled =
        call("toggle", Json{{"name", "App"}, {"enabled", true}, {"location", "x"}});
    EXPECT_TRUE(toggled.ok);
    // A work that returns std::expected<void, ...> answers null on success.
    EXPECT_TRUE(toggled.value.is_null());

    const auto cleaned = call("clean", Json{{"categoryIds", {"b", "a", "b"}}});
    EXPECT_TRUE(cleaned.ok);
    // Percent 0 is written as 0.0 because it is a double.
    EXPECT_EQ(cleaned.value.dump(), R"({"label":"b;a;b;","bytes":0,"percent":0.0,"count":3})");

    const auto empty = call("clean", Json{{"categoryIds", Json::array()}});
    EXPECT_EQ(empty.value.dump(), R"({"label":"","bytes":0,"percent":0.0,"count":0})");
}

// A row with no keys ignores extra args. The vector of Probe becomes a JSON array in which the NaN
// and infinite percents and the absent count are null.
TEST_F(CommandTaskTest, RecordsKeepKeyOrderUnsignedRangeAndNonFiniteAsNull) {
    const auto reply = call("probes", Json{{"ignored", true}});
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.value.dump(),
              R"([{"label":"max","bytes":18446744073709551615,"percent":12.5,"count":3},)"
              R"({"label":"nan","bytes":0,"percent":null,"count":null},)"
              R"({"label":"inf","bytes":1,"percent":null,"count":0}])");
}

// Covers each way a reply can be produced: before, work and after chained; a failing before step;
// a failing after step; an after step with no input; a throwing to_json, reported with the command
// name and the exception text; and expected errors from a value work and from a void work.
TEST_F(CommandTaskTest, CommandStepsRunAroundTheWork) {
    const auto ran = call("scan", Json{{"scanType", "quick"}});
    ASSERT_TRUE(ran.ok) << error_of(ran);
    EXPECT_EQ(ran.value, (Json{"Start-MpScan -ScanType quick (ran)", "parsed"}));

    EXPECT_EQ(error_of(call("scan", Json{{"scanType", "Quick"}})), "Invalid scan type: Quick");
    EXPECT_EQ(error_of(call("unparsable", Json::object())), "unreadable output");
    EXPECT_EQ(call("quiet_work", Json::object()).value, Json("summarised"));
    EXPECT_EQ(error_of(call("unwritable", Json::object())),
              "failed to write the result of command unwritable as JSON: value out of range");
    EXPECT_EQ(error_of(call("failing_work", Json::object())), "ipconfig failed with exit code 1");
    EXPECT_EQ(
        error_of(call("toggle", Json{{"name", "locked"}, {"enabled", false}, {"location", ""}})),
        "Cannot toggle startup folder items from here.");
}

// Each throwing call is answered with a task join error carrying the exception's message and its
// own task number, so two calls give different texts. The table keeps serving calls afterwards.
TEST_F(CommandTaskTest, ThrowingWorkIsATaskJoinErrorAndTheNextCallIsServed) {
    const std::regex panicked(R"re(Task join error: task [0-9]+ panicked with message "boom")re");
    const auto first = call("explode", Json::object());
    EXPECT_FALSE(first.ok);
    EXPECT_TRUE(std::regex_match(error_of(first), panicked)) << error_of(first);
    const auto second = call("explode", Json::object());
    EXPECT_TRUE(std::regex_match(error_of(second), panicked)) << error_of(second);
    EXPECT_NE(error_of(first), error_of(second));  // each names its own task
    EXPECT_EQ(call("echo", Json{{"text", "still here"}}).value, Json("still here"));
}

// A throw in the before or after step is caught like a throw in the work, and the inbox counts no
// dropped replies.
TEST_F(CommandTaskTest, ThrowingStepInTheTaskIsStillAnsweredOnce) {
    for (const char* name : {"early_throw", "late_throw"}) {
        const auto reply = call(name, Json::object());
        EXPECT_FALSE(reply.ok);
        EXPECT_TRUE(std::regex_match(
            error_of(reply),
            std::regex(
                R"re(Task join error: task [0-9]+ panicked with message "(before|after)")re")))
            << error_of(reply);
    }
    EXPECT_EQ(inbox->dropped(), 0u);
}

TEST_F(CommandTaskTest, SlowWorkDoesNotHoldUpOtherCalls) {
    // Two calls of one command: the first's work is held until the second has been answered.
    answer_command_call(inbox->call("turn", Json{{"id", "held"}}, 1), table, runtime);
    answer_command_call(inbox->call("turn", Json{{"id", "quick"}}, 2), table, runtime);
    auto a = inbox->next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->call, 2u);
    EXPECT_EQ(a->reply.value, Json("quick"));
    held.open();
    auto b = inbox->next();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->call, 1u);
    EXPECT_EQ(b->reply.value, Json("held"));
}

// Calls `held` (which waits for `released`) and then `quick`, on a run time of `workers`
// workers: quick must be answered while held still waits, and held once released.
void expect_quick_call_first(unsigned workers, std::function<CommandRow(Gate&)> held) {
    // Each run gets its own gate, inbox, runtime and table, so the worker count is the only thing
    // the two callers change.
    Gate released;
    auto inbox = ReplyInbox::create();
    Runtime runtime(Runtime::Options{.workers = workers});
    CommandTable table({
        held(released),
        command_row("quick", keys(), [] { return std::string("quick"); }),
    });
    answer_command_call(inbox->call("held", Json::object(), 1), table, runtime);
    answer_command_call(inbox->call("quick", Json{{"k", "v"}}, 2), table, runtime);
    auto a = inbox->next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->call, 2u);
    released.open();
    auto b = inbox->next();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->call, 1u);
    // The held row returns what wait() gave it, so Json(true) checks that the wait ended with the
    // gate open.
    EXPECT_EQ(b->reply.value, Json(true));
}

// With a single worker, work blocked on the gate must still leave room for the quick call to be
// answered.
TEST(CommandTaskWorkers, BlockedWorkDoesNotOccupyTheOnlyWorker) {
    expect_quick_call_first(1, [](Gate& released) {
        return command_row("held", keys(), [&released] { return released.wait(); });
    });
}

// Here the blocking happens inside the before step, and a new call must still be answered while
// that step waits.
TEST(CommandTaskWorkers, TaskBusyInItsOwnStepDoesNotHoldUpANewCall) {
    expect_quick_call_first(2, [](Gate& released) {
        return command_row(
            "held", keys(),
            before([&released]() -> std::expected<bool, std::string> { return released.wait(); }),
            [](bool ok) { return ok; });
    });
}

// A OneReply destroyed without send() answers by itself with a cancelled text naming its task
// number. One that did send adds no second reply, so there are two entries in all and none
// dropped.
TEST(OneReply, TaskTornDownBeforeReplyingAnswersCancelled) {
    auto inbox = ReplyInbox::create();
    { OneReply reply(inbox->handle(), 42); }
    auto entry = inbox->next();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->reply.value, Json("Task join error: task 42 was cancelled"));

    {
        OneReply reply(inbox->handle(), 43);
        reply.send(CommandReply::success(Json(1)));
    }
    EXPECT_EQ(inbox->entries().size(), 2u);
    EXPECT_EQ(inbox->dropped(), 0u);
}

TEST(OneReply, TaskThatNeverStartsAnswersCancelled) {
    auto inbox = ReplyInbox::create();
    Runtime runtime(Runtime::Options{.workers = 1});
    auto work = [] { return 1; };
    CommandCall call = inbox->call("never", Json::object());
    // The reply is wrapped by hand with task number 9 so that the cancelled text can be predicted.
    OneReply reply(std::move(call.reply), 9);
    {
        // A task is built directly from detail::command_task, with NoStep for the before and after
        // steps, and is destroyed at the end of this block.
        auto task = detail::command_task(
            detail::CommandSteps<ArgKeys<>, detail::NoStep, decltype(work), detail::NoStep>{
                keys(), {}, work, {}},
            std::move(call), std::move(reply), runtime, 9);
    }
    auto entry = inbox->next();
    ASSERT_TRUE(entry);
    // The reply moved into the task still answers cancelled with task number 9.
    EXPECT_EQ(entry->reply.value, Json("Task join error: task 9 was cancelled"));
}

}  // namespace
}  // namespace qv::app
