// SIGTERM, SIGINT and SIGHUP turned into an orderly quit of the event loop, so termination stops the
// downloads (keeping their resume data) and saves the queue like any other quit.
//
// Main thread only; install once, after the application object exists. The notifier it creates is a
// child of the application object.
#pragma once

namespace TerminationSignals {
void install();
}
