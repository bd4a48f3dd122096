// Tells ov-watcher-window which window has the focus: GNOME Shell offers Wayland clients no
// window list, so this answers on the session bus, inside the Shell.
import Gio from 'gi://Gio';
import {Extension} from 'resource:///org/gnome/shell/extensions/extension.js';

const INTERFACE = `
<node>
  <interface name="org.orvalis.FocusedWindow">
    <method name="Get">
      <arg type="s" name="app_id" direction="out"/>
      <arg type="s" name="title" direction="out"/>
    </method>
  </interface>
</node>`;

export default class FocusedWindowExtension extends Extension {
    enable() {
        this._object = Gio.DBusExportedObject.wrapJSObject(INTERFACE, this);
        this._object.export(Gio.DBus.session, '/org/orvalis/FocusedWindow');
    }

    disable() {
        this._object.unexport();
        this._object = null;
    }

    // Both empty when no window has the focus. The class is the Wayland app id of native
    // windows and WM_CLASS of XWayland ones, as the X11 watcher reports it.
    Get() {
        const window = global.display.get_focus_window();
        if (!window)
            return ['', ''];
        return [window.get_wm_class() ?? '', window.get_title() ?? ''];
    }
}
