/*
 * Gives each outcome of an offer its fixed text, and `unknown` for a value outside the
 * enumerators.
 */
#include "core/util/channel.h"

namespace kivo_core::util {

std::string_view to_string(Offer o) {
    switch (o) {
        case Offer::sent: return "sent";
        case Offer::full: return "full";
        case Offer::closed: return "closed";
    }
    return "unknown";
}

}  // namespace kivo_core::util
