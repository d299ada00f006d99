// Load and unload of the library.
#pragma once

namespace dq4410 {

// One instance lives for as long as the library is loaded. InitInstance runs
// on load; ExitInstance on unload closes every card the process left open.
class CDllApp {
public:
    CDllApp() { InitInstance(); }
    ~CDllApp() { ExitInstance(); }
    CDllApp(const CDllApp&) = delete;
    CDllApp& operator=(const CDllApp&) = delete;

    bool InitInstance();
    int ExitInstance();
};

}  // namespace dq4410
