/*
 * Exercises a scope object that binds a shared executor on enter and unbinds it on exit. Several
 * scopes can hold one executor, which counts them, and the bool from exit is the executor's own
 * answer on whether to drop the error.
 */
#include "velk_agent_harness/agent/skills/evolution/execution/executor_context.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <memory>

#include "velk/async.hpp"
#include "velk/errors.hpp"

namespace velk_agent_harness::agent::skills::evolution::execution {
namespace {

using velk::run;

TEST(ExecutorContextManager, BindsTheReferenceExecutorWhichNeverDropsAnError) {
  auto executor = std::make_shared<CodeExecutor>();
  EXPECT_EQ(executor->storage, nullptr);
  ExecutorContextManager first(executor);
  ExecutorContextManager second(executor);
  run(first.enter());
  run(second.enter());
  EXPECT_EQ(executor->active_scopes(), 2u);
  // False even though an error is passed in: the base executor lets it propagate.
  EXPECT_FALSE(run(second.exit(std::make_exception_ptr(velk::ValueError("x")))));
  EXPECT_FALSE(run(first.exit(nullptr)));
  EXPECT_EQ(executor->active_scopes(), 0u);
}

TEST(ExecutorContextManager, PassesTheExecutorsAnswerOnAndDoesNothingWithoutOne) {
  struct Dropping : CodeExecutor {
    std::exception_ptr seen;
    // Replaces the base unbind without calling it, so it can record the error and answer true.
    velk::Awaitable<bool> unbind(std::exception_ptr error) override {
      seen = error;
      co_return true;
    }
  };
  auto executor = std::make_shared<Dropping>();
  ExecutorContextManager scope(executor);
  const auto error = std::make_exception_ptr(velk::ValueError("x"));
  EXPECT_TRUE(run(scope.exit(error)));
  EXPECT_EQ(executor->seen, error);

  // With no executor, enter must still complete and exit must answer false, leaving the error
  // alive.
  ExecutorContextManager none(nullptr);
  run(none.enter());
  EXPECT_FALSE(run(none.exit(error)));
}

}  // namespace
}  // namespace velk_agent_harness::agent::skills::evolution::execution
