#pragma once
// The links a probe client keeps between kalvex's ports and its own.

#include <jack/jack.h>

#include <cstring>
#include <string>

namespace kalvex::test {

// Links `source` to `destination` if both exist; with `exclusive`, removes every other link
// into `destination`. True when the link is in place.
inline bool Link(jack_client_t* client, const char* source, const char* destination,
                 bool exclusive) {
    jack_port_t* port = jack_port_by_name(client, destination);
    if (port == nullptr || jack_port_by_name(client, source) == nullptr) return false;
    bool linked = false;
    if (const char** links = jack_port_get_all_connections(client, port)) {
        for (const char** l = links; *l != nullptr; ++l) {
            if (std::strcmp(*l, source) == 0) {
                linked = true;
            } else if (exclusive) {
                jack_disconnect(client, *l, destination);
            }
        }
        jack_free(links);
    }
    return linked || jack_connect(client, source, destination) == 0;
}

// kalvex:out_0 into `self`:from_out, and `self`:to_left/to_right alone into kalvex:in_0/in_1
// (PortAudio links the system capture ports there when its stream starts).
inline bool KeepLinks(jack_client_t* client, const char* self) {
    const std::string me(self);
    const bool out = Link(client, "kalvex:out_0", (me + ":from_out").c_str(), false);
    const bool left = Link(client, (me + ":to_left").c_str(), "kalvex:in_0", true);
    const bool right = Link(client, (me + ":to_right").c_str(), "kalvex:in_1", true);
    return out && left && right;
}

}  // namespace kalvex::test
