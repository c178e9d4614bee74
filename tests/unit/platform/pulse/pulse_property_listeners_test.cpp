// Which listener hears of what a PulseAudio server tells, and that each is told once.

#include "platform/pulse/pulse_property_listeners.h"

#include <gtest/gtest.h>

#include "platform/object_ids.h"

namespace {

// A source's object id is the base plus its index plus one, so source 3 is base + 4 and the base
// itself stands for no source.
constexpr AudioObjectID kMic = kDeviceObjectBase + 3 + 1;  // source 3
constexpr AudioObjectID kOtherMic = kDeviceObjectBase + 5 + 1;

AudioObjectPropertyAddress address(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// A mirror in which only the presence of a source matters; the other fields are filler.
PaMirror withSources(std::initializer_list<std::uint32_t> indexes) {
  PaMirror mirror;
  for (std::uint32_t index : indexes) mirror.sources[index] = PaSource{index, "s", "S", 1, 48000, kPaNoIndex};
  return mirror;
}

// One listener and one piece of news. An empty mirror field means that the news brings no mirror,
// unlike a mirror without sources, from which each source is absent.
struct Case {
  const char* what;
  AudioObjectID object;
  AudioObjectPropertySelector selector;
  bool serverLost;
  std::optional<std::uint32_t> sourceRemoved;
  std::optional<PaMirror> mirror;
  bool hears;
};

TEST(PaListenerHearsOf, TheServerLossAndTheSourcesThatGo) {
  const auto alive = kAudioDevicePropertyDeviceIsAlive;
  const auto restarted = kAudioHardwarePropertyServiceRestarted;
  // A lost server concerns just the restart listener on the system object; a device's liveness
  // listener hears of its own source, either by its removal or by its absence from a mirror. Ids
  // outside the source range, the base included, hear nothing even where the mirror is empty.
  const std::vector<Case> cases = {
      {"server lost, system object", kAudioObjectSystemObject, restarted, true, {}, {}, true},
      {"server lost, not the system object", kMic, restarted, true, {}, {}, false},
      {"server lost, a device's liveness", kMic, alive, true, {}, {}, false},
      {"nothing lost", kAudioObjectSystemObject, restarted, false, {}, {}, false},
      {"its source removed", kMic, alive, false, 3u, {}, true},
      {"another source removed", kMic, alive, false, 5u, {}, false},
      {"a source removed, the system's restart", kAudioObjectSystemObject, restarted, false, 3u, {}, false},
      {"absent from the mirror", kMic, alive, false, {}, withSources({0, 5}), true},
      {"present in the mirror", kMic, alive, false, {}, withSources({3}), false},
      {"other device present", kOtherMic, alive, false, {}, withSources({5}), false},
      {"not a source object", kProcessObjectBase + 3 + 1, alive, false, 3u, withSources({}), false},
      {"the range's base itself", kDeviceObjectBase, alive, false, {}, withSources({}), false},
      {"another property of its source", kMic, kAudioDevicePropertyDeviceUID, false, 3u, {}, false},
  };
  for (const Case& c : cases) {
    PaServerNews news;
    news.serverLost = c.serverLost;
    news.sourceRemoved = c.sourceRemoved;
    // The news only points at the mirror, so the case must outlive the call; null stands for no
    // mirror.
    news.mirror = c.mirror ? &*c.mirror : nullptr;
    EXPECT_EQ(paListenerHearsOf(c.object, address(c.selector), news), c.hears) << c.what;
  }
}

// The loop's lock, as the listeners' callers hold it; these tests have no loop to take it from.
class CAT_SCOPED_CAPABILITY LoopLockHeld {
 public:
  // The annotations tell Clang's thread safety analysis that the lock is held; nothing is locked
  // at run time.
  LoopLockHeld() CAT_ACQUIRE(loopLock) {}
  ~LoopLockHeld() CAT_RELEASE() {}
};

TEST(PaPropertyListeners, EachIsToldOnceAndAtOnceWhenAlreadyGone) {
  const LoopLockHeld held;
  PaPropertyListeners listeners;
  int serverTold = 0, micTold = 0, goneTold = 0;
  AudioObjectPropertyListenerID server = 0, mic = 0, gone = 0;
  const PaMirror now = withSources({3});
  PaServerNews atAdd;
  // The state at the moment of adding goes to add as news. It holds source 3 but not 5, so the
  // listener on kOtherMic is called during its own add, before any tell.
  atAdd.mirror = &now;
  ASSERT_EQ(listeners.add(
                kAudioObjectSystemObject, address(kAudioHardwarePropertyServiceRestarted),
                [&](std::uint32_t, const AudioObjectPropertyAddress*) { ++serverTold; }, &server, atAdd),
            kAudioHardwareNoError);
  ASSERT_EQ(listeners.add(
                kMic, address(kAudioDevicePropertyDeviceIsAlive),
                [&](std::uint32_t, const AudioObjectPropertyAddress*) { ++micTold; }, &mic, atAdd),
            kAudioHardwareNoError);
  ASSERT_EQ(listeners.add(
                kOtherMic, address(kAudioDevicePropertyDeviceIsAlive),
                [&](std::uint32_t, const AudioObjectPropertyAddress*) { ++goneTold; }, &gone, atAdd),
            kAudioHardwareNoError);
  EXPECT_EQ(goneTold, 1) << "a device already gone is told at once";
  EXPECT_EQ(micTold, 0);
  EXPECT_NE(server, mic);

  // The same loss is told twice, first as a removal and then through a mirror without the source.
  // The listener must count it once, and the one already told while being added must not be called
  // again.
  PaServerNews removed;
  removed.sourceRemoved = 3;
  listeners.tell(removed);
  const PaMirror empty = withSources({});
  PaServerNews later;
  later.mirror = &empty;
  listeners.tell(later);
  EXPECT_EQ(micTold, 1);
  EXPECT_EQ(goneTold, 1);

  PaServerNews lost;
  lost.serverLost = true;
  listeners.tell(lost);
  listeners.tell(lost);
  EXPECT_EQ(serverTold, 1);

  // Being told does not unregister a listener: its id can still be removed, once. A second removal
  // finds nothing and returns an error.
  EXPECT_EQ(listeners.remove(mic), kAudioHardwareNoError);
  EXPECT_EQ(listeners.remove(mic), kAudioHardwareBadObjectError);
  AudioObjectPropertyListenerID none = 0;
  // A listener without a callback is refused with an error, not stored.
  EXPECT_EQ(listeners.add(kMic, address(kAudioDevicePropertyDeviceIsAlive), nullptr, &none, atAdd),
            kAudioHardwareUnspecifiedError);
}

}  // namespace
