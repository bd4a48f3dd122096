// The macOS calls behind the two script strategies and the accessibility check, a few lines per
// call. ARC is off for this file (built with -fno-objc-arc): objects made with alloc/init are
// released here by hand; everything else is autoreleased into the @autoreleasepool of the call
// that made it, and converted to C++ values before that pool ends.
#import <AppKit/AppKit.h>
#import <ApplicationServices/ApplicationServices.h>
#import <Foundation/Foundation.h>
#import <OSAKit/OSAKit.h>

#include <stdexcept>

#include "ov_watcher_window/macos_applescript.hpp"
#include "ov_watcher_window/macos_jxa.hpp"
#include "ov_watcher_window/macos_permissions.hpp"

#if __has_feature(objc_arc)
#error "this file releases what it retains by hand: build it with -fno-objc-arc"
#endif

namespace ov_watcher_window {

namespace {

using macos_script::ErrorInfo;
using macos_script::ScriptResult;

// Autoreleased; nil for bytes that are no UTF-8.
NSString* to_ns(const std::string& text) {
    return [[[NSString alloc] initWithBytes:text.data()
                                     length:text.size()
                                   encoding:NSUTF8StringEncoding] autorelease];
}

std::string to_std(NSString* text) {
    const char* utf8 = text == nil ? nullptr : [text UTF8String];
    return utf8 == nullptr ? std::string() : std::string(utf8);
}

// The entries of an error dictionary and its text form, each as its description.
ErrorInfo to_error_info(NSDictionary* dictionary) {
    ErrorInfo info;
    for (id key in dictionary) {
        info.entries[to_std([key description])] =
            to_std([[dictionary objectForKey:key] description]);
    }
    info.text = to_std([dictionary description]);
    return info;
}

// The error information when the call returned any, else the result's string value.
ScriptResult to_result(NSAppleEventDescriptor* result, NSDictionary* error) {
    if (error != nil) return to_error_info(error);
    return to_std([result stringValue]);
}

// OSAScript and NSAppleScript answer the same execute message.
template <typename ScriptClass>
ScriptResult execute_script(ScriptClass* script) {
    @autoreleasepool {
        NSDictionary* error = nil;
        NSAppleEventDescriptor* result = [script executeAndReturnError:&error];
        return to_result(result, error);
    }
}

class SystemOsaScript final : public macos_jxa::OsaScript {
  public:
    // Takes over the reference of an alloc/init.
    explicit SystemOsaScript(OSAScript* script) : script_(script) {}
    ~SystemOsaScript() override { [script_ release]; }
    SystemOsaScript(const SystemOsaScript&) = delete;
    SystemOsaScript& operator=(const SystemOsaScript&) = delete;

    std::optional<ErrorInfo> compile() override {
        @autoreleasepool {
            NSDictionary* error = nil;
            if ([script_ compileAndReturnError:&error]) return std::nullopt;
            return to_error_info(error);
        }
    }

    ScriptResult execute() override { return execute_script(script_); }

  private:
    OSAScript* script_;
};

class SystemOsaApi final : public macos_jxa::OsaApi {
  public:
    std::unique_ptr<macos_jxa::OsaScript> create_script(const std::string& source,
                                                        const std::string& language) override {
        OSAScript* script = nil;
        @autoreleasepool {
            OSALanguage* osa_language = [OSALanguage languageForName:to_ns(language)];
            if (osa_language != nil) {
                script = [[OSAScript alloc] initWithSource:to_ns(source) language:osa_language];
            }
        }
        if (script == nil) throw std::runtime_error("no OSA language named " + language);
        return std::make_unique<SystemOsaScript>(script);
    }
};

class SystemAppleScript final : public macos_script::Script {
  public:
    // Takes over the reference of an alloc/init.
    explicit SystemAppleScript(NSAppleScript* script) : script_(script) {}
    ~SystemAppleScript() override { [script_ release]; }
    SystemAppleScript(const SystemAppleScript&) = delete;
    SystemAppleScript& operator=(const SystemAppleScript&) = delete;

    ScriptResult execute() override { return execute_script(script_); }

  private:
    NSAppleScript* script_;
};

class SystemAppleScriptApi final : public macos_applescript::AppleScriptApi {
  public:
    std::unique_ptr<macos_script::Script> create_script(const std::string& source) override {
        NSAppleScript* script = nil;
        @autoreleasepool {
            script = [[NSAppleScript alloc] initWithSource:to_ns(source)];
        }
        if (script == nil) throw std::runtime_error("cannot create the AppleScript");
        return std::make_unique<SystemAppleScript>(script);
    }
};

class SystemPermissions final : public macos_permissions::PermissionsApi {
  public:
    bool is_process_trusted() override { return AXIsProcessTrusted(); }

    long run_alert(const macos_permissions::Alert& alert) override {
        @autoreleasepool {
            // The check process has no application object of its own yet. As an accessory it
            // can bring the alert to the front without a Dock icon.
            [NSApplication sharedApplication];
            [NSApp setActivationPolicy:NSApplicationActivationPolicyAccessory];
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
            [NSApp activateIgnoringOtherApps:YES];
#pragma clang diagnostic pop
            NSAlert* panel = [[NSAlert alloc] init];
            [panel setMessageText:to_ns(alert.message_text)];
            [panel setInformativeText:to_ns(alert.informative_text)];
            for (const auto& title : alert.buttons) [panel addButtonWithTitle:to_ns(title)];
            const NSModalResponse response = [panel runModal];
            [panel release];
            return static_cast<long>(response - NSAlertFirstButtonReturn);
        }
    }

    void open_url(const std::string& url) override {
        @autoreleasepool {
            [[NSWorkspace sharedWorkspace] openURL:[NSURL URLWithString:to_ns(url)]];
        }
    }
};

}  // namespace

std::unique_ptr<macos_jxa::OsaApi> macos_jxa::make_system_api() {
    return std::make_unique<SystemOsaApi>();
}

std::unique_ptr<macos_applescript::AppleScriptApi> macos_applescript::make_system_api() {
    return std::make_unique<SystemAppleScriptApi>();
}

std::unique_ptr<macos_permissions::PermissionsApi> macos_permissions::make_system_api() {
    return std::make_unique<SystemPermissions>();
}

}  // namespace ov_watcher_window
