/*
 * Sets facilities up in order and tells only those set up when the application exits.
 */
#include "shell/facility.hpp"

namespace qv::shell {

std::expected<SetupOutcome, std::string> FacilityList::setup_all(SetupContext& context) {
    for (auto& facility : facilities_) {
        auto outcome = facility->setup(context);
        if (!outcome) return outcome;
        // Counted before the end_process check, so that facility still gets on_exit.
        ++set_up_;
        if (*outcome == SetupOutcome::end_process) return outcome;
    }
    return SetupOutcome::carry_on;
}

void FacilityList::exit_all() {
    for (std::size_t i = 0; i < set_up_; ++i) facilities_[i]->on_exit();
    set_up_ = 0;
}

}  // namespace qv::shell
