/*
 * Keeps the commands sorted by name length, with an index of where each length starts, so a lookup
 * compares only names of the same length. dispatch moves the call into the found row's starter.
 */
#include "app/command_table.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace qv::app {

CommandTable::CommandTable(std::vector<CommandRow> rows) : rows_(std::move(rows)) {
    // Sorting by length puts rows of equal length next to each other, which both the duplicate
    // check and the index rely on.
    std::stable_sort(rows_.begin(), rows_.end(), [](const CommandRow& a, const CommandRow& b) {
        return a.name.size() < b.name.size();
    });
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].name.empty()) throw std::invalid_argument("command row without a name");
        if (!rows_[i].start)
            throw std::invalid_argument("command row " + rows_[i].name + " has no task starter");
        for (std::size_t j = i + 1;
             j < rows_.size() && rows_[j].name.size() == rows_[i].name.size(); ++j) {
            if (rows_[j].name == rows_[i].name)
                throw std::invalid_argument("command " + rows_[i].name + " is in the table twice");
        }
    }
    const std::size_t longest = rows_.empty() ? 0 : rows_.back().name.size();
    // Counts rows of each length at slot length + 1, then takes prefix sums. Lengths 4, 4 and 9
    // give by_length_[4] = 0 and [5] = 2, so the four-byte rows are rows_[0] and rows_[1].
    by_length_.assign(longest + 2, 0);
    for (const auto& row : rows_) ++by_length_[row.name.size() + 1];
    for (std::size_t n = 1; n < by_length_.size(); ++n) by_length_[n] += by_length_[n - 1];
}

const CommandRow* CommandTable::find(std::string_view name) const noexcept {
    const std::size_t n = name.size();
    // A name longer than every row returns here, which also keeps by_length_[n + 1] in range.
    if (n + 1 >= by_length_.size()) return nullptr;
    for (std::uint32_t i = by_length_[n]; i < by_length_[n + 1]; ++i) {
        if (std::memcmp(rows_[i].name.data(), name.data(), n) == 0) return &rows_[i];
    }
    return nullptr;
}

bool CommandTable::dispatch(CommandCall& call, Runtime& runtime) const {
    const CommandRow* row = find(call.name);
    if (!row) return false;
    row->start(std::move(call), runtime);
    return true;
}

}  // namespace qv::app
