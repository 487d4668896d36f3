/*
 * Tests CommandTable, which maps a command name to its CommandRow and hands a CommandCall to that
 * row's starter, together with the not-found path of answer_command_call. A row is a name plus a
 * starter that takes the call by rvalue and a Runtime. naming_rows builds rows whose starter
 * replies success with the row's own name, so the reply shows which row ran. dispatch returns
 * false and leaves the call intact when no row matches. answer_command_call then replies "Command
 * ... not found", and ReplyInbox records each reply against the number its call was given.
 */
#include "app/command_table.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/dispatch.hpp"
#include "app/runtime.hpp"
#include "reply_inbox.hpp"

namespace qv::app {
namespace {

using testing::ReplyInbox;

// Rows whose starter only records which row was chosen and answers with the row's name.
std::vector<CommandRow> naming_rows(std::vector<std::string> names) {
    std::vector<CommandRow> rows;
    for (auto& name : names) {
        // The name is copied into the lambda because the names vector is gone once the function
        // returns. The starter moves the reply handle out of the call.
        rows.push_back({name, [name](CommandCall&& call, Runtime&) {
                            std::move(call.reply).send(CommandReply::success(Json(name)));
                        }});
    }
    return rows;
}

class CommandTableTest : public ::testing::Test {
  protected:
    // Several names share a length, so lookup must compare whole names within a length.
    CommandTable table{naming_rows(
        {"flush_dns", "scan_disk", "clean_items", "get_disk_overview", "run_speed_test", "a"})};
};

TEST_F(CommandTableTest, FindsEachNameExactly) {
    for (std::string name :
         {"flush_dns", "scan_disk", "clean_items", "get_disk_overview", "run_speed_test", "a"}) {
        const CommandRow* row = table.find(name);
        ASSERT_NE(row, nullptr) << name;
        EXPECT_EQ(row->name, name);
    }
    // The table keeps all six rows.
    EXPECT_EQ(table.size(), 6u);
}

// Lookup is exact. Different case, a leading or trailing space, a prefix, an extra or changed last
// letter, an embedded NUL (built with an explicit length of 10), a name longer than any row, and
// the empty name all miss.
TEST_F(CommandTableTest, NearMissesAreNotFound) {
    for (std::string name :
         std::vector<std::string>{"Flush_dns", "flush_dns ", " flush_dns", "flush", "flush_dnsx",
                                  "flush_dnz", "FLUSH_DNS", "", "b", std::string("flush_dns\0", 10),
                                  "get_disk_overview_and_more_than_any_row_is_long"}) {
        EXPECT_EQ(table.find(name), nullptr) << '"' << name << '"';
    }
}

// A failed dispatch must not consume the call. The name, the args and the reply handle stay as
// they were and nothing reaches the inbox, so the caller can still answer the call.
TEST_F(CommandTableTest, UnknownNameLeavesTheCallUntouched) {
    auto inbox = ReplyInbox::create();
    Runtime runtime(Runtime::Options{.workers = 1});
    CommandCall call = inbox->call("Flush_dns", Json{{"k", 1}});
    EXPECT_FALSE(table.dispatch(call, runtime));
    EXPECT_EQ(call.name, "Flush_dns");
    EXPECT_EQ(std::get<Json>(call.args), (Json{{"k", 1}}));
    EXPECT_TRUE(call.reply);
    EXPECT_TRUE(inbox->entries().empty());
}

// A successful dispatch hands the reply handle to the row's starter, so call.reply tests false
// afterwards and the single reply carries the row's name.
TEST_F(CommandTableTest, KnownNameHandsTheCallToItsRow) {
    auto inbox = ReplyInbox::create();
    Runtime runtime(Runtime::Options{.workers = 1});
    CommandCall call = inbox->call("scan_disk", Json::object());
    EXPECT_TRUE(table.dispatch(call, runtime));
    EXPECT_FALSE(call.reply);
    auto reply = inbox->next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->reply.value, Json("scan_disk"));
}

// Each call is numbered by its index so that each reply can be matched to the exact name sent,
// including the one with a trailing space and the empty one.
TEST_F(CommandTableTest, AnswerCallRepliesNotFoundWithTheNameAsSent) {
    auto inbox = ReplyInbox::create();
    Runtime runtime(Runtime::Options{.workers = 1});
    const std::vector<std::string> names = {"Flush_dns", "flush_dns ", "flush", ""};
    for (std::size_t i = 0; i < names.size(); ++i)
        answer_command_call(inbox->call(names[i], Json::object(), i), table, runtime);
    auto replies = inbox->entries();
    ASSERT_EQ(replies.size(), names.size());
    for (const auto& [call, reply] : replies) {
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, Json("Command " + names[call] + " not found"));
    }
}

// Construction throws std::invalid_argument for a duplicate name, an empty name, or a row with an
// empty starter.
TEST(CommandTableRows, RejectsRowsThatCannotBeLookedUp) {
    EXPECT_THROW(CommandTable(naming_rows({"same", "other", "same"})), std::invalid_argument);
    EXPECT_THROW(CommandTable(naming_rows({""})), std::invalid_argument);
    EXPECT_THROW(CommandTable({CommandRow{"no_starter", {}}}), std::invalid_argument);
}

TEST(CommandTableRows, EmptyTableFindsNothing) {
    CommandTable empty({});
    EXPECT_EQ(empty.find(""), nullptr);
    EXPECT_EQ(empty.find("flush_dns"), nullptr);
}

// These overloads take no table: dispatch_command_entry hands back an unknown call untouched, and
// the one-argument answer_command_call then answers it not found.
TEST(ProductDispatch, UnknownNameIsHandedBackAndAnsweredNotFound) {
    auto inbox = ReplyInbox::create();
    CommandCall call = inbox->call("no_such_command", Json::object());
    EXPECT_FALSE(dispatch_command_entry(call));
    EXPECT_TRUE(call.reply);
    EXPECT_EQ(call.name, "no_such_command");

    answer_command_call(std::move(call));
    auto reply = inbox->next();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->reply.ok);
    EXPECT_EQ(reply->reply.value, Json("Command no_such_command not found"));
}

TEST(ProductDispatch, NotFoundTextStaysValidUtf8) {
    // An invalid byte in the name is replaced by the UTF-8 replacement sequence, so the reply text
    // stays valid UTF-8.
    EXPECT_EQ(command_not_found_text("bad\xff"), "Command bad\xEF\xBF\xBD not found");
}

}  // namespace
}  // namespace qv::app
