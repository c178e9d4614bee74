#pragma once
// libpulse, opened when the PulseAudio backend is first wanted instead of linked: a system
// with PipeWire and a session manager never maps it, nor the twenty libraries it brings
// (X11, sound files, codecs, D-Bus), which were most of the program's start-up.

#include <pulse/ext-stream-restore.h>
#include <pulse/pulseaudio.h>

// Every libpulse function the backend calls.
#define CAT_PULSE_FUNCTIONS(X)              \
  X(pa_context_connect)                     \
  X(pa_context_disconnect)                  \
  X(pa_context_errno)                       \
  X(pa_context_get_client_info_list)        \
  X(pa_context_get_index)                   \
  X(pa_context_get_module_info_list)        \
  X(pa_context_get_server_info)             \
  X(pa_context_get_sink_info_list)          \
  X(pa_context_get_sink_input_info_list)    \
  X(pa_context_get_source_info_list)        \
  X(pa_context_get_source_output_info_list) \
  X(pa_context_get_state)                   \
  X(pa_context_load_module)                 \
  X(pa_context_move_sink_input_by_name)     \
  X(pa_context_move_source_output_by_name)  \
  X(pa_context_new_with_proplist)           \
  X(pa_context_rttime_new)                  \
  X(pa_context_set_state_callback)          \
  X(pa_context_set_subscribe_callback)      \
  X(pa_context_subscribe)                   \
  X(pa_context_suspend_sink_by_name)        \
  X(pa_context_unload_module)               \
  X(pa_context_unref)                       \
  X(pa_ext_stream_restore_delete)           \
  X(pa_mainloop_dispatch)                   \
  X(pa_mainloop_free)                       \
  X(pa_mainloop_get_api)                    \
  X(pa_mainloop_new)                        \
  X(pa_mainloop_poll)                       \
  X(pa_mainloop_prepare)                    \
  X(pa_operation_cancel)                    \
  X(pa_operation_get_state)                 \
  X(pa_operation_unref)                     \
  X(pa_proplist_free)                       \
  X(pa_proplist_gets)                       \
  X(pa_proplist_iterate)                    \
  X(pa_proplist_new)                        \
  X(pa_proplist_sets)                       \
  X(pa_rtclock_now)                         \
  X(pa_stream_connect_record)               \
  X(pa_stream_disconnect)                   \
  X(pa_stream_drop)                         \
  X(pa_stream_get_index)                    \
  X(pa_stream_get_state)                    \
  X(pa_stream_new_with_proplist)            \
  X(pa_stream_peek)                         \
  X(pa_stream_readable_size)                \
  X(pa_stream_set_buffer_attr)              \
  X(pa_stream_set_monitor_stream)           \
  X(pa_stream_set_read_callback)            \
  X(pa_stream_set_state_callback)           \
  X(pa_stream_unref)                        \
  X(pa_threaded_mainloop_free)              \
  X(pa_threaded_mainloop_get_api)           \
  X(pa_threaded_mainloop_lock)              \
  X(pa_threaded_mainloop_new)               \
  X(pa_threaded_mainloop_signal)            \
  X(pa_threaded_mainloop_start)             \
  X(pa_threaded_mainloop_stop)              \
  X(pa_threaded_mainloop_unlock)            \
  X(pa_threaded_mainloop_wait)              \
  X(pa_usec_to_bytes)

struct PulseLibrary {
// NOLINTNEXTLINE(bugprone-macro-parentheses): name is a declarator and a qualified name, not an expression.
#define CAT_PULSE_POINTER(name) decltype(&::name) name = nullptr;
  CAT_PULSE_FUNCTIONS(CAT_PULSE_POINTER)
#undef CAT_PULSE_POINTER
};

// Opens the library once, on the first call from any thread; nullptr when it cannot be
// opened or lacks a function.
const PulseLibrary* openPulseLibrary();
// The opened library: only once openPulseLibrary() has returned it.
const PulseLibrary& libpulse();
