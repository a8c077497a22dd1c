#pragma once
// Precompiled header of the component's own sources: the command table's header (the Core, the JSON trees
// and the described types), which nearly every source of the component includes. The command bodies'
// headers stay out: with them the header alone took longer to compile than the sources it saves.

#include "command_table.hpp"
