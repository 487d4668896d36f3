/*
 * Gives every task reply a cancelled fallback: a OneReply destroyed before it sent anything
 * answers with the join error text for cancellation, and swallows any exception thrown during
 * delivery.
 */
#include "app/command_task.hpp"

#include <fmt/format.h>

namespace qv::app {

OneReply::~OneReply() {
    if (handle_) {
        try {
            std::move(handle_).send(CommandReply::failure(
                task_join_error_text(JoinError{task_, JoinError::Kind::cancelled, {}})));
        } catch (...) {
        }
    }
}

void OneReply::send(CommandReply reply) {
    std::move(handle_).send(std::move(reply));
}

std::string task_join_error_text(const JoinError& error) {
    return "Task join error: " + error.describe();
}

}  // namespace qv::app
