// The core both backends share, over a fake table of operations that records what it is asked
// and whether the loop's lock is held when it is.

#include "platform/backend_core.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/object_ids.h"

namespace {

struct FakeBackend {
  int lockDepth = 0;
  bool nestedLock = false;  // the core took the lock while holding it
  std::vector<std::string> calls;
  OSStatus startStatus = kAudioHardwareNoError;
  std::function<void()> whileStarting;  // runs with the lock let go, as a wait would
  std::uint64_t generation = 1;
  std::vector<std::optional<std::uint64_t>> processQueries;
  BackendCore* core = nullptr;

  void call(const std::string& what) {
    EXPECT_EQ(lockDepth, 1) << what << " without the loop's lock";
    calls.push_back(what);
  }
};

FakeBackend& fake(void* self) { return *static_cast<FakeBackend*>(self); }

const BackendOps kFakeOps = {
    [](void* self) {
      if (fake(self).lockDepth > 0) fake(self).nestedLock = true;
      ++fake(self).lockDepth;
    },
    [](void* self) { --fake(self).lockDepth; },
    [](void* self, std::optional<std::uint64_t> known, ProcessObjectsNow* now) {
      EXPECT_EQ(fake(self).lockDepth, 0);
      fake(self).processQueries.push_back(known);
      if (known == fake(self).generation) return false;
      now->generation = fake(self).generation;
      ProcessObject process = processObjectOf(40, false);  // outside our view: no /proc read
      process.appId = "org.example.Player";
      now->processes = {process};
      return true;
    },
    [](void* self, AudioObjectID, const AudioObjectPropertyAddress&, PropertyValue*) {
      fake(self).call("readServerObject");
      return kAudioHardwareBadObjectError;
    },
    true,
    [](void* self, const TapDescription&, double* rate) {
      fake(self).call("admitTap");
      *rate = 48000;
      return kAudioHardwareNoError;
    },
    [](void* self, CoreAggregate& aggregate) {
      fake(self).call("makeAggregate");
      aggregate.parts = std::make_shared<int>(0);
      return kAudioHardwareNoError;
    },
    [](void* self, AudioObjectID device) {
      assertLoopLocked();
      fake(self).call(std::string("stopAggregate ") + (fake(self).core->aggregate(device) ? "in table" : "gone"));
    },
    [](void* self, CoreAggregate&) {
      assertLoopLocked();
      fake(self).call(std::string("releaseAggregate ") +
                      (fake(self).core->aggregateIds().empty() ? "out of the table" : "still in it"));
    },
    [](void* self, AudioObjectID, CoreAggregate& aggregate) {
      fake(self).call("retap " + std::to_string(aggregate.tap.selection.pids.size()));
    },
    [](void* self, CoreIOProc& proc, const CoreAggregate* aggregate) {
      fake(self).call(aggregate ? "makeProc of aggregate" : "makeProc of device");
      proc.parts = std::make_shared<int>(0);
      return kAudioHardwareNoError;
    },
    [](void* self, CoreIOProc&, CoreAggregate*, bool first) {
      FakeBackend& backend = fake(self);
      backend.call(first ? "startProc first" : "startProc");
      if (backend.whileStarting) {
        --backend.lockDepth;
        backend.whileStarting();
        ++backend.lockDepth;
      }
      return backend.startStatus;
    },
    [](void* self, CoreIOProc&, CoreAggregate*, bool last) { fake(self).call(last ? "stopProc last" : "stopProc"); },
    [](void* self) {
      assertLoopLocked();
      fake(self).call(fake(self).core->aggregateIds().empty() ? "shutdown, tables empty" : "shutdown, tables kept");
    },
    [](void* self, AudioObjectID, const AudioObjectPropertyAddress&, AudioObjectPropertyListenerBlock,
       AudioObjectPropertyListenerID* out) {
      fake(self).call("addListener");
      *out = 1;
      return kAudioHardwareNoError;
    },
    [](void* self, AudioObjectPropertyListenerID) {
      fake(self).call("removeListener");
      return kAudioHardwareNoError;
    },
};

class BackendCoreTest : public ::testing::Test {
 protected:
  BackendCoreTest() { backend.core = core.get(); }

  AudioObjectID makeTap(const std::string& uuid = "8B1F4A52-0000-4000-8000-000000000001") {
    TapDescription description;
    description.processes = {processObjectId(40)};
    description.uuid = uuid;
    AudioObjectID tap = 0;
    EXPECT_EQ(core->createProcessTap(description, &tap), kAudioHardwareNoError);
    return tap;
  }
  AudioObjectID makeAggregate(const std::string& uuid = "8B1F4A52-0000-4000-8000-000000000001") {
    makeTap(uuid);
    AudioObjectID device = 0;
    EXPECT_EQ(core->createAggregateDevice(deviceFor(uuid), &device), kAudioHardwareNoError);
    return device;
  }
  static AggregateDeviceDescription deviceFor(const std::string& uuid) {
    AggregateDeviceDescription description;
    description.name = "tap";
    description.uid = "uid-" + uuid;
    description.taps = {{uuid, true}};
    return description;
  }
  AudioDeviceIOProcID makeProc(AudioObjectID device, AudioDeviceIOBlock block = noBlock()) {
    AudioDeviceIOProcID proc = 0;
    EXPECT_EQ(core->createIOProcIDWithBlock(&proc, device, std::move(block)), kAudioHardwareNoError);
    return proc;
  }
  static AudioDeviceIOBlock noBlock() {
    return [](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList*,
              const AudioTimeStamp*) {};
  }

  FakeBackend backend;
  std::unique_ptr<BackendCore> core = std::make_unique<BackendCore>(kFakeOps, &backend);
};

TEST_F(BackendCoreTest, CallsWithObjectsThatDoNotFitAreRefusedBeforeTheBackendIsAsked) {
  const AudioObjectID device = makeAggregate();
  const AudioDeviceIOProcID proc = makeProc(device);
  backend.calls.clear();
  AudioObjectID out = 0;
  AudioDeviceIOProcID procOut = 0;
  const AudioObjectID otherDevice = kDeviceObjectBase + 7;
  struct Case {
    const char* call;
    OSStatus status;
    OSStatus expected;
  };
  const Case cases[] = {
      {"aggregate without out", core->createAggregateDevice(deviceFor("A"), nullptr), kAudioHardwareUnspecifiedError},
      {"aggregate without uid", core->createAggregateDevice({.name = "x", .taps = {{"A", true}}}, &out),
       kAudioHardwareUnspecifiedError},
      {"aggregate of no tap", core->createAggregateDevice(deviceFor("NO-SUCH-TAP"), &out),
       kAudioHardwareBadObjectError},
      {"proc without block", core->createIOProcIDWithBlock(&procOut, device, nullptr), kAudioHardwareUnspecifiedError},
      {"proc of no object", core->createIOProcIDWithBlock(&procOut, kAggregateObjectBase + 99, noBlock()),
       kAudioHardwareBadObjectError},
      {"proc of a tap", core->createIOProcIDWithBlock(&procOut, kTapObjectBase + 1, noBlock()),
       kAudioHardwareBadObjectError},
      {"start under another device", core->deviceStart(otherDevice, proc), kAudioHardwareBadDeviceError},
      {"start of no proc", core->deviceStart(device, proc + 100), kAudioHardwareBadDeviceError},
      {"stop under another device", core->deviceStop(otherDevice, proc), kAudioHardwareBadDeviceError},
      {"destroy proc under another device", core->destroyIOProcID(otherDevice, proc), kAudioHardwareBadDeviceError},
      {"destroy no aggregate", core->destroyAggregateDevice(kAggregateObjectBase + 99), kAudioHardwareBadObjectError},
      {"destroy no tap", core->destroyProcessTap(kTapObjectBase + 99), kAudioHardwareBadObjectError},
      {"rate of no aggregate",
       core->setPropertyData(kAggregateObjectBase + 99, {kAudioDevicePropertyNominalSampleRate, 0, 0}, 8, "\0\0\0\0"),
       kAudioHardwareBadObjectError},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status, c.expected) << c.call;
  EXPECT_TRUE(backend.calls.empty());
  EXPECT_FALSE(backend.nestedLock);
}

TEST_F(BackendCoreTest, TheFirstStartAndTheLastStopOfADeviceAreTold) {
  const AudioObjectID device = makeAggregate();
  const AudioDeviceIOProcID a = makeProc(device), b = makeProc(device);
  backend.calls.clear();
  EXPECT_EQ(core->deviceStart(device, a), kAudioHardwareNoError);
  EXPECT_EQ(core->deviceStart(device, a), kAudioHardwareNoError);  // running already: nothing asked
  EXPECT_EQ(core->deviceStart(device, b), kAudioHardwareNoError);
  EXPECT_EQ(core->deviceStop(device, a), kAudioHardwareNoError);
  EXPECT_EQ(core->deviceStop(device, a), kAudioHardwareNoError);  // stopped already
  EXPECT_EQ(core->deviceStop(device, b), kAudioHardwareNoError);
  EXPECT_EQ(backend.calls, (std::vector<std::string>{"startProc first", "startProc", "stopProc", "stopProc last"}));

  // A start that fails leaves nothing running: the next start is the first again, and a stop
  // has nothing to stop.
  backend.calls.clear();
  backend.startStatus = kAudioDevicePermissionsError;
  EXPECT_EQ(core->deviceStart(device, a), kAudioDevicePermissionsError);
  EXPECT_EQ(core->deviceStop(device, a), kAudioHardwareNoError);
  backend.startStatus = kAudioHardwareNoError;
  EXPECT_EQ(core->deviceStart(device, a), kAudioHardwareNoError);
  EXPECT_EQ(backend.calls, (std::vector<std::string>{"startProc first", "startProc first"}));
}

TEST_F(BackendCoreTest, ADeviceGoesAfterItsProceduresStopAndLeavesTheTableBeforeItIsReleased) {
  const AudioObjectID device = makeAggregate();
  const AudioDeviceIOProcID proc = makeProc(device);
  ASSERT_EQ(core->deviceStart(device, proc), kAudioHardwareNoError);
  backend.calls.clear();
  EXPECT_EQ(core->destroyAggregateDevice(device), kAudioHardwareNoError);
  EXPECT_EQ(backend.calls,
            (std::vector<std::string>{"stopProc last", "stopAggregate in table", "releaseAggregate out of the table"}));
  // Its procedure outlives it, but never starts again.
  EXPECT_EQ(core->deviceStart(device, proc), kAudioHardwareBadDeviceError);
  EXPECT_EQ(core->destroyIOProcID(device, proc), kAudioHardwareNoError);
}

TEST_F(BackendCoreTest, AProceduresBlockIsReleasedOutsideTheLoopsLock) {
  const AudioObjectID device = makeAggregate();
  int depthAtRelease = -1;
  struct Witness {
    std::function<void()> onRelease;
    ~Witness() { onRelease(); }
  };
  auto witness = std::make_shared<Witness>(Witness{[&] { depthAtRelease = backend.lockDepth; }});
  const AudioDeviceIOProcID proc =
      makeProc(device, [witness](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*, AudioBufferList*,
                                 const AudioTimeStamp*) {});
  witness.reset();
  ASSERT_EQ(core->deviceStart(device, proc), kAudioHardwareNoError);
  EXPECT_EQ(core->destroyIOProcID(device, proc), kAudioHardwareNoError);
  EXPECT_EQ(depthAtRelease, 0);
}

TEST_F(BackendCoreTest, WhatAWaitingStartUsesIsNotDestroyedUnderIt) {
  const AudioObjectID device = makeAggregate();
  const AudioDeviceIOProcID proc = makeProc(device);
  std::vector<OSStatus> meanwhile;
  backend.whileStarting = [&] {
    meanwhile.push_back(core->destroyIOProcID(device, proc));
    meanwhile.push_back(core->destroyAggregateDevice(device));
  };
  EXPECT_EQ(core->deviceStart(device, proc), kAudioHardwareNoError);
  EXPECT_EQ(meanwhile,
            (std::vector<OSStatus>{kAudioHardwareIllegalOperationError, kAudioHardwareIllegalOperationError}));
  backend.whileStarting = nullptr;
  EXPECT_EQ(core->destroyIOProcID(device, proc), kAudioHardwareNoError);
  EXPECT_EQ(core->destroyAggregateDevice(device), kAudioHardwareNoError);
  EXPECT_FALSE(backend.nestedLock);
}

TEST_F(BackendCoreTest, TheRateIsTheHostsUntilAProcedureIsMade) {
  const AudioObjectID device = makeAggregate();
  const AudioObjectPropertyAddress rate{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                        kAudioObjectPropertyElementMain};
  const double wanted = 16000;
  EXPECT_EQ(core->setPropertyData(device, rate, sizeof wanted, &wanted), kAudioHardwareNoError);
  double now = 0;
  std::uint32_t size = sizeof now;
  ASSERT_EQ(core->getPropertyData(device, rate, &size, &now), kAudioHardwareNoError);
  EXPECT_EQ(now, 16000);
  makeProc(device);
  EXPECT_EQ(core->setPropertyData(device, rate, sizeof wanted, &wanted), kAudioHardwareUnsupportedOperationError);

  // A backend whose server converts worse than the program refuses the rate.
  BackendOps ownConverter = kFakeOps;
  ownConverter.setsRate = false;
  FakeBackend other;
  BackendCore core2(ownConverter, &other);
  other.core = &core2;
  EXPECT_EQ(core2.setPropertyData(kAggregateObjectBase + 1, rate, sizeof wanted, &wanted),
            kAudioHardwareUnknownPropertyError);
}

TEST_F(BackendCoreTest, ATapTakesOtherProcessesAndItsDeviceFollows) {
  const AudioObjectID device = makeAggregate();
  const AudioObjectID tap = kTapObjectBase + 1;
  const AudioObjectPropertyAddress address{kAudioTapPropertyDescription, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
  TapDescription description;
  description.processes = {processObjectId(40), processObjectId(41), processObjectId(42)};
  description.uuid = "8B1F4A52-0000-4000-8000-000000000001";
  backend.calls.clear();
  EXPECT_EQ(core->setPropertyData(tap, address, sizeof description, &description), kAudioHardwareNoError);
  EXPECT_EQ(backend.calls, std::vector<std::string>{"retap 3"});

  struct Case {
    const char* what;
    TapDescription description;
    std::uint32_t size;
    OSStatus expected;
  };
  TapDescription muted = description, otherUuid = description, noProcess = description;
  muted.muteBehavior = kCATapMutedWhenTapped;
  otherUuid.uuid = "8B1F4A52-0000-4000-8000-000000000002";
  noProcess.processes = {device};
  const Case refused[] = {
      {"no description", description, 4, kAudioHardwareBadPropertySizeError},
      {"another mute behaviour", muted, sizeof muted, kAudioHardwareUnsupportedOperationError},
      {"another tap's uuid", otherUuid, sizeof otherUuid, kAudioHardwareUnsupportedOperationError},
      {"an object that is no process", noProcess, sizeof noProcess, kAudioHardwareBadObjectError},
  };
  backend.calls.clear();
  for (const Case& c : refused)
    EXPECT_EQ(core->setPropertyData(tap, address, c.size, &c.description), c.expected) << c.what;
  EXPECT_EQ(core->setPropertyData(kTapObjectBase + 9, address, sizeof description, &description),
            kAudioHardwareBadObjectError);
  EXPECT_TRUE(backend.calls.empty());
}

TEST_F(BackendCoreTest, ProcessObjectsAreAskedForWithTheGenerationKnownAndKeptWhileItHolds) {
  const auto pids = [&] {
    std::vector<std::int32_t> pids;
    for (const ProcessObject& process : core->processObjects()) pids.push_back(process.pid);
    return pids;
  };
  EXPECT_EQ(pids(), (std::vector<std::int32_t>{40}));
  EXPECT_EQ(pids(), (std::vector<std::int32_t>{40}));
  backend.generation = 2;
  EXPECT_EQ(pids(), (std::vector<std::int32_t>{40}));
  EXPECT_EQ(backend.processQueries, (std::vector<std::optional<std::uint64_t>>{std::nullopt, 1, 1}));
}

TEST_F(BackendCoreTest, TheBackendEndsWhatReadsTheTablesBeforeTheyGo) {
  const AudioObjectID device = makeAggregate();
  makeProc(device);
  backend.calls.clear();
  core.reset();
  EXPECT_EQ(backend.calls, (std::vector<std::string>{"shutdown, tables kept"}));
  EXPECT_EQ(backend.lockDepth, 0);
}

TEST_F(BackendCoreTest, ServerObjectsAndListenersAreTheBackendsWithTheLockHeld) {
  std::uint32_t size = 0;
  EXPECT_EQ(core->getPropertyDataSize(kDeviceObjectBase + 1, {kAudioObjectPropertyName, 0, 0}, &size),
            kAudioHardwareBadObjectError);
  AudioObjectPropertyListenerID listener = 0;
  EXPECT_EQ(core->addPropertyListener(
                kAudioObjectSystemObject, {kAudioHardwarePropertyServiceRestarted, 0, 0},
                [](std::uint32_t, const AudioObjectPropertyAddress*) {}, &listener),
            kAudioHardwareNoError);
  EXPECT_EQ(
      core->removePropertyListener(kAudioObjectSystemObject, {kAudioHardwarePropertyServiceRestarted, 0, 0}, listener),
      kAudioHardwareNoError);
  EXPECT_EQ(backend.calls, (std::vector<std::string>{"readServerObject", "addListener", "removeListener"}));
}

}  // namespace
