#pragma once
// The listing document: one line of JSON and a line feed, byte for byte what the host reads.

#include <string>
#include <string_view>
#include <vector>

#include "listing/application_rules.h"
#include "listing/device_rules.h"

// Offered only where process taps are: capture of everything except the host.
constexpr std::string_view kSystemLoopbackObject =
    "{\"id\":\"default\",\"name\":\"System Audio (All Apps except CorvanellePRO)\",\"channels\":2,"
    "\"sampleRate\":48000,\"isDefault\":true}";

// The "error" line of a listing that could not be written (status 7), followed by the
// system's text for the error.
constexpr std::string_view kListWriteFailedMessage = "Could not write the source list to standard output: ";

std::string listingDocument(bool supportsAppCapture, const std::vector<ListedApp>& apps,
                            const std::vector<ListedDevice>& devices);
