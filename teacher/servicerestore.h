#pragma once

// What a desktop login on the teacher PC found, and so what it did.
enum class RestoreOutcome {
    Started,        // the service runs by its state, nothing served: server started
    ServiceStopped, // `status` reads exactly "0"
    PageBlank,      // the page holds nothing but white space
    PortServed,     // a server answers on the port already (another user's login)
    WrongPlatform,  // not Astra Linux SE, where the console cannot stop it
    Failed,         // a data file could not be read; one line on standard error
};

// Brings the redirect service back after the teacher PC restarted: when the
// stored state says running (read exactly as the console reads it), the
// page is not blank and nothing answers on the port, starts the server as
// Start does, so that the console's Stop ends it. Shows nothing, writes no
// file; what goes wrong is one line on standard error.
RestoreOutcome restoreService();
