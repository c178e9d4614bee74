#pragma once
// The listing document: one line of JSON and a line feed, byte for byte what the host reads.

#include <string>
#include <vector>

#include "listing/application_rules.h"
#include "listing/device_rules.h"

std::string listingDocument(bool supportsAppCapture, const std::vector<ListedApp>& apps,
                            const std::vector<ListedDevice>& devices);
