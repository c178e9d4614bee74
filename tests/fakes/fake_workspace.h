/*
 * Answers both application queries from the list a test puts in apps; where entries share a
 * process identifier, the first one wins.
 */
#pragma once

#include <vector>

#include "audio/workspace.h"

class FakeWorkspace final : public Workspace {
 public:
  std::vector<RunningApplication> apps;

  std::vector<RunningApplication> runningApplications() override { return apps; }
  std::optional<RunningApplication> runningApplication(std::int32_t processIdentifier) override {
    for (const auto& app : apps)
      if (app.processIdentifier == processIdentifier) return app;
    return std::nullopt;
  }
};
