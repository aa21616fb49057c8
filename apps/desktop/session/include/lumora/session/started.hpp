#pragma once
// What the session and its parts hand their owner when something that reports through events is
// built or started: the object itself and the receiving end of its event channel, which the owner
// drains until it closes.

#include "lumora/core/channel.hpp"

namespace lumora::session {

template <class Object, class Event>
struct Started {
  Object object;
  Receiver<Event> events;
};

}  // namespace lumora::session
