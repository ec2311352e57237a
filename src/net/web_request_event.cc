/*
 * Defines the event types for request state changes and received body chunks.
 */
#include "net/web_request_event.h"

namespace installer::net {

wxDEFINE_EVENT(EVT_WEBREQUEST_STATE, WebRequestEvent);
wxDEFINE_EVENT(EVT_WEBREQUEST_DATA, WebRequestEvent);

}  // namespace installer::net
