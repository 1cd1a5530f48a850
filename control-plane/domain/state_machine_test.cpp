/*
 * Checks the transition table both directly, through can_transition and allowed_targets, and as a
 * graph, through two helpers that look backward from a target. One gives the states a single move
 * away, the other those any number of moves away, optionally with one state barred. The expected
 * sets are exact, so an extra move into or out of the states they cover fails as surely as a lost
 * one. The last two tests cover transition_job, once refused and once allowed.
 */
#include "domain/state_machine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace quvela::domain {
namespace {

using ::testing::UnorderedElementsAre;
using enum JobState;

// States from which `to` can be reached without passing through `avoid`.
std::set<JobState> can_reach(JobState to, std::optional<JobState> avoid = std::nullopt) {
    // Grows the set backward from `to` until a pass adds nothing; it ends because a state is added
    // at most once. With to = canceled and avoid = canceling, draft enters by its direct move and
    // nothing leads to draft, so the result is {draft}.
    std::set<JobState> found;
    bool grew = true;
    while (grew) {
        grew = false;
        for (JobState from : enum_values<JobState>()) {
            // Skipping `avoid` here keeps it out of the set, so no state can count as reaching
            // `to` by way of it.
            if (found.count(from) || from == avoid) continue;
            for (JobState next : allowed_targets(from))
                if (next == to || found.count(next)) {
                    found.insert(from);
                    grew = true;
                    break;
                }
        }
    }
    return found;
}

std::set<JobState> predecessors(JobState to) {
    std::set<JobState> out;
    for (JobState from : enum_values<JobState>())
        if (can_transition(from, to)) out.insert(from);
    return out;
}

TEST(JobStateMachine, OnlyDraftGoesStraightToCanceled) {
    EXPECT_THAT(predecessors(canceled), UnorderedElementsAre(draft, canceling));
    // Every other live state reaches canceled only through canceling.
    for (JobState s : enum_values<JobState>()) {
        if (is_terminal(s) || s == draft || s == canceling) continue;
        SCOPED_TRACE(std::string(to_text(s)));
        EXPECT_TRUE(can_transition(s, canceling));
        EXPECT_FALSE(can_reach(canceled, canceling).count(s));
    }
}

TEST(JobStateMachine, SucceededOnlyFromFinalizingOrCanceling) {
    EXPECT_THAT(predecessors(succeeded), UnorderedElementsAre(finalizing, canceling));
}

TEST(JobStateMachine, CancelingMayResumeOrEnd) {
    EXPECT_THAT(allowed_targets(canceling), UnorderedElementsAre(canceled, running, finalizing, succeeded, failed));
}

TEST(JobStateMachine, QueuedIsOptionalBetweenSubmittedAndRunning) {
    EXPECT_TRUE(can_transition(submitted, running));
    EXPECT_TRUE(can_transition(submitted, queued));
    EXPECT_TRUE(can_transition(queued, running));
    EXPECT_FALSE(can_transition(running, queued));
}

TEST(JobStateMachine, TerminalStatesAreExactlyThoseWithoutMoves) {
    for (JobState s : enum_values<JobState>()) {
        SCOPED_TRACE(std::string(to_text(s)));
        // is_terminal reads TERMINAL_STATES while allowed_targets reads the transition table; the
        // two are written separately and must be kept in step.
        EXPECT_EQ(is_terminal(s), allowed_targets(s).empty());
        EXPECT_FALSE(can_transition(s, s));
        // Every live state can still end, and draft can get anywhere.
        if (!is_terminal(s)) EXPECT_TRUE(can_reach(failed).count(s) || can_reach(canceled).count(s));
        // No state moves to draft, so can_reach(draft) is empty and draft has to be left out.
        if (s != draft) EXPECT_TRUE(can_reach(s).count(draft));
    }
    EXPECT_THAT(TERMINAL_STATES, UnorderedElementsAre(succeeded, failed, canceled));
}

TEST(JobStateMachine, SingleMoves) {
    struct Case {
        JobState from, to;
        bool allowed;
    };
    const Case cases[] = {
        {draft, canceled, true},       {validating, canceled, false}, {canceling, running, true},
        {canceling, succeeded, true},  {running, running, false},     {succeeded, validating, false},
        {failed, validating, false},   {canceled, validating, false}, {submitted, finalizing, false},
        {running, succeeded, false},   {draft, running, false},       {finalizing, succeeded, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(can_transition(c.from, c.to), c.allowed) << to_text(c.from) << " -> " << to_text(c.to);
}

TEST(JobStateMachine, RefusedMoveNamesThePairAndLeavesTheJob) {
    // A default Job is in draft, which the expected message depends on.
    Job job;
    job.project_id = Uuid::random_v4();
    job.run_spec_id = Uuid::random_v4();
    const Job before = job;
    try {
        (void)transition_job(job, running);
        FAIL() << "move allowed";
    } catch (const InvalidJobTransition& e) {
        EXPECT_STREQ(e.what(), "illegal job transition: draft -> running");
        EXPECT_EQ(e.current(), draft);
        EXPECT_EQ(e.target(), running);
        EXPECT_EQ(e.kind_name(), "InvalidJobTransition");
        EXPECT_NE(dynamic_cast<const ValueError*>(&e), nullptr);
    }
    EXPECT_EQ(job, before);
}

TEST(JobStateMachine, AllowedMoveChangesOnlyStateAndUpdatedAt) {
    Job job;
    job.project_id = Uuid::random_v4();
    job.run_spec_id = Uuid::random_v4();
    job.target_profile_id = Uuid::random_v4();
    job.updated_at = Time::from_utc_micros(1'000);
    const Time later = Time::from_utc_micros(5'000);
    Job moved = transition_job(job, validating, [&] { return later; });
    EXPECT_EQ(moved.state, validating);
    EXPECT_EQ(moved.updated_at, later);
    Job expected = job;
    expected.state = validating;
    expected.updated_at = later;
    EXPECT_EQ(moved, expected);

    // No clock is passed, so the default system_clock applies and the new time can only be
    // compared by order.
    Job real = transition_job(moved, staging);
    EXPECT_GE(real.updated_at, moved.updated_at);
    EXPECT_EQ(real.created_at, job.created_at);
}

}  // namespace
}  // namespace quvela::domain
