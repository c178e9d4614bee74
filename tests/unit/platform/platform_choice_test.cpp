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
                    // Only a pipewire-pulse socket is reachable: PipeWire's backend cannot reach it.
                    ChoiceCase{"pipewire_pulse_server_alone", {false, false, true, true}, SoundServer::none},
                    ChoiceCase{"nothing", {false, false, false, false}, SoundServer::none}),
    [](const testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.what); });

}  // namespace
