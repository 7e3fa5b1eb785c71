// Tells the Q63 mouse service (q63hid) which program is in front: while enabled it
// owns q63hid.Shell on the session bus, and Focused() answers the focused window's
// process id, application id and title; Windows() lists every normal window.
import Gio from 'gi://Gio';
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

const INTERFACE = `
<node>
  <interface name="q63hid.Shell">
    <method name="Focused">
      <arg type="u" direction="out" name="pid"/>
      <arg type="s" direction="out" name="appId"/>
      <arg type="s" direction="out" name="title"/>
    </method>
    <method name="Windows">
      <arg type="a(uss)" direction="out" name="windows"/>
    </method>
  </interface>
</node>`;

// A window as the service reads it: [process id, application id, title].
function describe(window) {
    const pid = window.get_pid();
    const appId = window.get_sandboxed_app_id?.() || window.get_gtk_application_id?.() ||
        window.get_wm_class() || '';
    return [pid > 0 ? pid : 0, appId, window.get_title() ?? ''];
}

export default class Q63ForegroundExtension extends Extension {
    enable() {
        this._object = Gio.DBusExportedObject.wrapJSObject(INTERFACE, this);
        this._object.export(Gio.DBus.session, '/q63hid/Shell');
        this._name = Gio.bus_own_name_on_connection(Gio.DBus.session, 'q63hid.Shell',
            Gio.BusNameOwnerFlags.NONE, null, null);
    }

    disable() {
        if (this._name) Gio.bus_unown_name(this._name);
        this._name = 0;
        this._object?.unexport();
        this._object = null;
    }

    Focused() {
        const window = global.display.focus_window;
        return window ? describe(window) : [0, '', ''];
    }

    Windows() {
        return global.get_window_actors()
            .map(actor => actor.meta_window)
            .filter(window => window && !window.skip_taskbar)
            .map(describe);
    }
}
