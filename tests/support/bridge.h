// The lines that bridge one test broker (an edge) to another (the centre), as a fleet
// spans several brokers: commands in from the centre, reports and status out to it.
//
//   Broker central;  ASSERT_TRUE(central.start());
//   Broker edge(Broker::Options{.extra_conf = bridge_conf("edge1", central.port())});
#pragma once

#include <string>

#include "support/broker.h"

// The bridge's own state ("1" connected, "0" gone) appears on the centre at this topic.
inline std::string bridge_state_topic(const std::string& name) { return "bridges/" + name + "/state"; }

inline std::string bridge_conf(const std::string& name, int central_port)
{
    return "connection " + name + "\n" + "address 127.0.0.1:" + std::to_string(central_port) + "\n" +
           "remote_clientid " + name + "\n" + "remote_username " + Broker::kUser + "\n" + "remote_password " +
           Broker::kPassword + "\n" +
           "topic app2dev/# in 0\n"
           "topic dev2app/# out 1\n"
           "cleansession true\n"
           "restart_timeout 1\n"
           "notifications true\n"
           "notification_topic " +
           bridge_state_topic(name) + "\n";
}
