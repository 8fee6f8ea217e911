// Mistakes the check must catch; each line marked "expect:" must fail with that message. Should one
// of them compile, the declarations have drifted from Apple's and the check has gone blind.
#import <AppKit/AppKit.h>
#include <ApplicationServices/ApplicationServices.h>

void planted() {
  NSString* prompt = kAXTrustedCheckOptionPrompt;  // expect: with an lvalue of type 'CFStringRef'
  CFRelease(@"released by ARC");                   // expect: no matching function for call to 'CFRelease'
  CGEventRef e = CGEventCreateKeyboardEvent(nullptr, 9, true);
  CGEventPost(kCGEventTapOptionListenOnly, e);  // expect: no matching function for call to 'CGEventPost'
  CGEventSetFlags(e, 0x100000);                 // expect: no matching function for call to 'CGEventSetFlags'
  const void* keys[] = {kAXTrustedCheckOptionPrompt};
  CFDictionaryRef d = CFDictionaryCreate(kCFAllocatorDefault, keys, keys, 1, &kCFTypeDictionaryKeyCallBacks,
                                         &kCFTypeDictionaryValueCallBacks);
  NSDictionary* options = d;  // expect: with an lvalue of type 'CFDictionaryRef'
  [NSApp setActivationPolicy:NSApplicationActivationPolicyAccessory];
  NSStatusItem* item = [[NSStatusBar systemStatusBar] statusItemWithLength:NSVariableStatusItemLength];
  item.button.titel = @"x";  // expect: property 'titel' not found
  (void)prompt;
  (void)options;
}
