/*
 * Leaves the terminal alone at both ends of the object's life.
 */
#include "platform/console_output.h"

Utf8ConsoleOutput::Utf8ConsoleOutput() = default;

Utf8ConsoleOutput::~Utf8ConsoleOutput() = default;
