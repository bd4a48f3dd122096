// Tells ov-watcher-window which window has the focus (the GNOME 43-44 module form of
// ../45/extension.js, which says why).
const {Gio} = imports.gi;

const INTERFACE = `
<node>
  <interface name="org.orvalis.FocusedWindow">
    <method name="Get">
      <arg type="s" name="app_id" direction="out"/>
      <arg type="s" name="title" direction="out"/>
    </method>
  </interface>
</node>`;

class FocusedWindowExtension {
    enable() {
        this._object = Gio.DBusExportedObject.wrapJSObject(INTERFACE, this);
        this._object.export(Gio.DBus.session, '/org/orvalis/FocusedWindow');
    }

    disable() {
        this._object.unexport();
        this._object = null;
    }

    Get() {
        const window = global.display.get_focus_window();
        if (!window)
            return ['', ''];
        return [window.get_wm_class() ?? '', window.get_title() ?? ''];
    }
}

function init() {
    return new FocusedWindowExtension();
}
