#!/usr/bin/python3
"""A screen reader's view of a running program: its accessibles read through AT-SPI with
pyatspi, as screen readers read them, and its controls worked through their own accessible
actions, as a screen reader's user works them.

    screen_reader.py [--app NAME] [--pid PID] [--timeout S] COMMAND [ARG]...

--app NAME   the application's name on the accessibility bus (default: veydra-app)
--pid PID    only the application of that process
--timeout S  how long a command waits for what it looks for (default: 10 seconds)

Each command prints one JSON value on standard output (listen: one a line); on failure it
prints {"error": TEXT}, which for a wait says what the application has, and exits with
status 1 (2 for a wrong command line):

  wait ROLE NAME       waits until the application has an accessible of that role and name;
                       prints it (below)
  press ROLE NAME      waits until exactly one such accessible exists (two are an error, as a
                       screen reader's user could not tell them apart), then does its action
                       (press, click, activate or jump, else its first); prints it as it was
                       before, with "action", the action's name
  text ROLE NAME       waits for it; prints its text, or null when it has no text interface
                       (WebKit's buttons have none: their name is what is said)
  find-text SUBSTRING  waits until some accessibles' text holds SUBSTRING; prints them
  live                 prints the live regions: the accessibles whose "live" attribute is other
                       than "off"
  listen [--until SUBSTRING]
                       prints {"listening": true} once its listeners are registered, then each
                       text and children change of the application as it comes:
                       {"event", "said", "live", "source"}: "said" is the text put in or what
                       the element put in says, "live" whether a screen reader speaks it as a
                       live region's (text or an element put in, inside a live region), "source"
                       the accessible changed (role, name, attributes; its "container-live"
                       tells polite from assertive). Runs until ended by a signal, or with
                       --until until a live region says SUBSTRING (failing after --timeout).
                       Start it before the program, as a screen reader is: a program learns of
                       a listener registered later only after a moment.
  tree                 prints the application's whole tree, each accessible with "children"

An accessible prints as {"role", "name", "states", "attributes", "text"}: the role as AT-SPI
names it ("push button", "toggle button", "alert", "link", "section", ...), the name as a
screen reader says it, its states ("showing", "pressed", "modal", ...), its object attributes
(WebKit gives "tag", "id" and, for live regions, "live" and "container-live") and its text,
where it has the text interface, with the text of the elements inside it in their place.

Names and texts are compared with their white space collapsed. The accessibility bus is found
as every AT-SPI client finds it: AT_SPI_BUS_ADDRESS, the X root window's AT_SPI_BUS, then the
session bus's org.a11y.Bus. Run it as the program's user, as a screen reader runs: root's
client finds a normal user's program listed on the bus but cannot read it (it reads a program
run as root).
"""

import argparse
import json
import sys
import time

import pyatspi
from gi.repository import GLib

PREFERRED_ACTIONS = ("press", "click", "activate", "jump")
EVENTS = ("object:text-changed", "object:children-changed")
# The changes a screen reader speaks when they happen in a live region.
SPOKEN = ("object:text-changed:insert", "object:children-changed:add")
EMBEDDED = "\ufffc"  # the mark an element inside a text leaves there


class Failure(Exception):
    pass


def squeeze(text):
    return " ".join((text or "").split())


def text_of(accessible):
    """Its text as a screen reader reads it, each embedded element's mark replaced by what that
    element says; None without the text interface."""
    if "Text" not in accessible.get_interfaces():
        return None
    inner = embedded(accessible)
    return "".join(said_by(inner.get(offset)) if character == EMBEDDED else character
                   for offset, character in enumerate(accessible.queryText().getText(0, -1)))


def embedded(accessible):
    """The elements inside its text, by the offset of their mark."""
    if "Hypertext" not in accessible.get_interfaces():
        return {}
    hypertext = accessible.queryHypertext()
    links = (hypertext.getLink(index) for index in range(hypertext.getNLinks()))
    return {link.startIndex: link.getObject(0) for link in links}


def said_by(accessible):
    """What a screen reader says for an element: its text, else its name."""
    if accessible is None:
        return ""
    return text_of(accessible) or squeeze(accessible.get_name())


def said_text(accessible):
    text = text_of(accessible)
    return None if text is None else squeeze(text)


def describe(accessible):
    states = accessible.get_state_set().get_states()
    return {
        "role": accessible.get_role_name(),
        "name": squeeze(accessible.get_name()),
        "states": sorted(pyatspi.stateToString(state) for state in states),
        "attributes": accessible.get_attributes() or {},
        "text": said_text(accessible),
    }


def children(accessible):
    for index in range(accessible.get_child_count()):
        child = accessible.get_child_at_index(index)
        if child is not None:
            yield child


def walk(accessible):
    yield accessible
    for child in children(accessible):
        yield from walk(child)


def dispatch_pending():
    # Events the library caches by are dispatched here: without them a poll reads stale names.
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


def applications(options):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in children(desktop):
        try:
            if app.get_name() != options.app:
                continue
            if options.pid is not None and app.get_process_id() != options.pid:
                continue
        except GLib.GError:
            continue  # an application that went away while listed
        app.clear_cache()
        yield app


def accessibles(options):
    for app in applications(options):
        yield from walk(app)


def poll(options, what, probe):
    """Asks `probe` until it answers something true, for --timeout seconds."""
    deadline = time.monotonic() + options.timeout
    last_error = None
    while True:
        dispatch_pending()
        try:
            found = probe()
            if found:
                return found
            last_error = None
        except GLib.GError as error:  # an accessible replaced while it was read
            last_error = error
        if time.monotonic() >= deadline:
            cause = f" ({last_error.message})" if last_error else ""
            raise Failure(f"no {what} after {options.timeout:g} s{cause}; {seen(options)}")
        time.sleep(0.1)


def seen(options):
    """What the application shows, to tell why a wait failed."""
    names = []
    try:
        for accessible in accessibles(options):
            name = squeeze(accessible.get_name())
            if name:
                names.append(f"{accessible.get_role_name()} {name!r}")
    except GLib.GError:
        pass
    if not names and not any(True for _ in applications(options)):
        return f"no application named {options.app!r}"
    return "it has: " + ", ".join(names)


def matching(options, role, name):
    return [accessible for accessible in accessibles(options)
            if accessible.get_role_name() == role and squeeze(accessible.get_name()) == name]


def wait(options, role, name):
    found = poll(options, f"{role} {name!r}", lambda: matching(options, role, name))
    return describe(found[0])


def press(options, role, name):
    def one():
        found = matching(options, role, name)
        if len(found) > 1:
            raise Failure(f"{len(found)} accessibles are a {role} {name!r}: " +
                          json.dumps([describe(accessible) for accessible in found]))
        return found
    [accessible] = poll(options, f"{role} {name!r}", one)
    # Described before: what the action does may replace the control.
    pressed = describe(accessible)
    names = []
    if "Action" in accessible.get_interfaces():
        action = accessible.queryAction()
        names = [action.getName(index) for index in range(action.nActions)]
    if not names:
        raise Failure(f"the {role} {name!r} has no action")
    chosen = next((index for index, action_name in enumerate(names)
                   if action_name in PREFERRED_ACTIONS), 0)
    if not action.doAction(chosen):
        raise Failure(f"the {role} {name!r} refused its action {names[chosen]!r}")
    return {**pressed, "action": names[chosen]}


def find_text(options, substring):
    wanted = squeeze(substring)

    def holding():
        return [describe(accessible) for accessible in accessibles(options)
                if wanted in (said_text(accessible) or "")]
    return poll(options, f"text holding {substring!r}", holding)


def is_live(attributes):
    return attributes.get("live", "off") != "off"


def live(options):
    return [describe(accessible) for accessible in accessibles(options)
            if is_live(accessible.get_attributes() or {})]


def tree(options):
    def node(accessible):
        return {**describe(accessible), "children": [node(child) for child in children(accessible)]}
    return [node(app) for app in applications(options)]


def emit(value):
    print(json.dumps(value, ensure_ascii=False), flush=True)


def in_live_region(attributes):
    return attributes.get("container-live", attributes.get("live", "off")) != "off"


def said_in(event):
    """What a screen reader says of a change: the text put in, or what the element put in says
    (None when that element is gone already)."""
    if isinstance(event.any_data, str):
        return squeeze(event.any_data)
    if event.type.startswith("object:children-changed") and event.any_data is not None:
        try:
            return squeeze(said_by(event.any_data))
        except GLib.GError:
            return None
    return None


def listen(options, until):
    wanted = squeeze(until) if until is not None else None
    outcome = {"heard": False}

    def ours(event):
        app = event.host_application
        return (app is not None and app.get_name() == options.app and
                (options.pid is None or app.get_process_id() == options.pid))

    def heard(event):
        try:
            if ours(event):
                hear(event)
        except GLib.GError as error:  # gone before it could be read: still a change heard
            emit({"event": event.type, "said": None, "live": False, "gone": error.message})

    def hear(event):
        source = event.source
        attributes = source.get_attributes() or {}
        said = said_in(event)
        live = in_live_region(attributes) and event.type.startswith(SPOKEN)
        emit({"event": event.type, "said": said, "live": live, "source": {
            "role": source.get_role_name(), "name": squeeze(source.get_name()),
            "attributes": attributes}})
        if live and wanted is not None and wanted in (said or ""):
            outcome["heard"] = True
            pyatspi.Registry.stop()

    pyatspi.Registry.registerEventListener(heard, *EVENTS)
    emit({"listening": True})
    if wanted is not None:
        GLib.timeout_add(int(options.timeout * 1000), pyatspi.Registry.stop)
    pyatspi.Registry.start()
    if wanted is not None and not outcome["heard"]:
        raise Failure(f"no live region said {until!r} within {options.timeout:g} s")


def arguments():
    parser = argparse.ArgumentParser(description="A screen reader's view of a program.")
    parser.add_argument("--app", default="veydra-app")
    parser.add_argument("--pid", type=int)
    parser.add_argument("--timeout", type=float, default=10.0)
    commands = parser.add_subparsers(dest="command", required=True)
    for command in ("wait", "press", "text"):
        sub = commands.add_parser(command)
        sub.add_argument("role")
        sub.add_argument("name")
    commands.add_parser("find-text").add_argument("substring")
    commands.add_parser("live")
    commands.add_parser("listen").add_argument("--until")
    commands.add_parser("tree")
    return parser.parse_args()


def main():
    options = arguments()
    run = {
        "wait": lambda: wait(options, options.role, options.name),
        "press": lambda: press(options, options.role, options.name),
        "text": lambda: wait(options, options.role, options.name)["text"],
        "find-text": lambda: find_text(options, options.substring),
        "live": lambda: live(options),
        "listen": lambda: listen(options, options.until),
        "tree": lambda: tree(options),
    }[options.command]
    try:
        result = run()
    except (Failure, GLib.GError) as error:
        emit({"error": str(error) if isinstance(error, Failure) else error.message})
        return 1
    if options.command != "listen":  # which printed as it heard
        emit(result)
    return 0


if __name__ == "__main__":
    sys.exit(main())
