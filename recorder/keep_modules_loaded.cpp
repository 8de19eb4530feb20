// Sanitized builds only: libobs unloads its plug-ins at shutdown, after which
// LeakSanitizer can no longer name the library a leak came from, and neither
// the report nor a suppression can tell a plug-in's leak from ours. Keeping
// every library mapped until exit keeps those frames symbolised.
extern "C" int dlclose(void*) { return 0; }
