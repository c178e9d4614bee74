#pragma once
// The clean-up of what a capture mode created, run in reverse order of creation when the
// mode returns, on its failure branches and at the end alike: a new resource adds one push
// right after it is created.

#include <functional>
#include <utility>
#include <vector>

struct TeardownStack {
  TeardownStack() = default;
  TeardownStack(const TeardownStack&) = delete;
  TeardownStack& operator=(const TeardownStack&) = delete;
  ~TeardownStack() {
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) (*step)();
  }

  void push(std::function<void()> step) { steps.push_back(std::move(step)); }

  std::vector<std::function<void()>> steps;
};
