// Configuration reload: the task that follows config.ini while the agent
// runs.
//
// It watches the folder that holds config.ini (not the file itself), so an
// editor that saves by writing a new file and renaming it over config.ini
// is seen like one that writes in place: a creation of, a rename onto, or a
// write to config.ini each start a reload. A reload that fails keeps the
// Config in force. Ends with the agent's cancellation.
#pragma once

namespace zrn {

class Agent;

void watchConfig(Agent& agent);

}  // namespace zrn
