// Loaded into KWin by the Q63 mouse service (q63hid): tells the service which program
// is in front each time a window is activated, so that the profile linked to that
// program becomes current. Plasma 6 names the signal windowActivated, Plasma 5
// clientActivated. Everything is sent as text.
function report(window) {
    var pid = window ? String(window.pid) : "0";
    var appId = window && window.resourceClass ? String(window.resourceClass) : "";
    var title = window && window.caption ? String(window.caption) : "";
    callDBus("q63hid.Foreground", "/q63hid/Foreground", "q63hid.Foreground", "Activated",
             pid, appId, title);
}

if (workspace.windowActivated !== undefined) {
    workspace.windowActivated.connect(report);
    report(workspace.activeWindow);
} else {
    workspace.clientActivated.connect(report);
    report(workspace.activeClient);
}
