// Which sound server the program works with, from what answered at start.

#include "platform/platform_choice.h"

#include <gtest/gtest.h>

namespace {

struct ChoiceCase {
  const char* what;
  SoundServerProbe probe;
  SoundServer expected;
};

class PlatformChoice : public testing::TestWithParam<ChoiceCase> {};

TEST_P(PlatformChoice, PicksTheServer) { EXPECT_EQ(chooseSoundServer(GetParam().probe), GetParam().expected); }

// PulseAudio is asked only while its answer could change the choice.
TEST_P(PlatformChoice, IsSettledOnlyWhereNoLaterAnswerChangesIt) {
  SoundServerProbe withoutPulse = GetParam().probe;
  withoutPulse.pulseAnswers = withoutPulse.pulseIsPipewire = false;
  if (!choiceIsSettled(withoutPulse)) return;
  for (const bool answers : {false, true})
    for (const bool isPipewire : {false, true}) {
      SoundServerProbe later = withoutPulse;
      later.pulseAnswers = answers;
      later.pulseIsPipewire = isPipewire;
      EXPECT_EQ(chooseSoundServer(later), chooseSoundServer(withoutPulse));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlatformChoice,
    testing::Values(ChoiceCase{"pipewire_with_session_manager", {true, true, false, false}, SoundServer::pipewire},
                    // pipewire-pulse answers too on such a system: it is PipeWire.
                    ChoiceCase{"pipewire_and_its_pulse_server", {true, true, true, true}, SoundServer::pipewire},
                    ChoiceCase{"pulseaudio_alone", {false, false, true, false}, SoundServer::pulseaudio},
                    // A PipeWire daemon left without its session manager offers no taps; a real
                    // PulseAudio server beside it does.
                    ChoiceCase{"pipewire_without_session_manager_and_pulseaudio",
                               {true, false, true, false},
                               SoundServer::pulseaudio},
                    ChoiceCase{"pipewire_without_session_manager", {true, false, false, false}, SoundServer::pipewire},
                    ChoiceCase{"pipewire_without_session_manager_and_its_pulse_server",
                               {true, false, true, true},
                               SoundServer::pipewire},
                    // Only a pipewire-pulse socket is reachable (a sandbox granting the PulseAudio
                    // socket alone): the graph is reached through it.
                    ChoiceCase{"pipewire_pulse_server_alone", {false, false, true, true}, SoundServer::pulseaudio},
                    ChoiceCase{"nothing", {false, false, false, false}, SoundServer::none}),
    [](const testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.what); });

}  // namespace
