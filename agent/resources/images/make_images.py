#!/usr/bin/env python3
"""Writes the agent's SVG images and the resource list that compiles them in.

The tray cog and its twenty animation frames come from one cog definition, so every frame has the
same shape and only the angle changes. The buttons share one badge and differ by glyph and state.
Run it after changing a drawing and commit what it writes; the build only reads the SVG files.

    python3 make_images.py            # writes next to this script

To look at the result on light and dark backgrounds at 1x and 2x, build the test target
agent_resources_contact_sheet and run it with an output PNG path.
"""

import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# One accent for everything that says "active": the cog, the hovered buttons, the progress fill.
ACCENT_LIGHT = "#78aeed"
ACCENT = "#3584e4"
ACCENT_DARK = "#1c71d8"
ACCENT_DEEP = "#1a5fb4"
ACCENT_DEEPEST = "#174c8f"

# Calm buttons: a neutral grey that reads on white, on the striped rows and on a selected row.
NEUTRAL_LIGHT = "#a8aeb6"
NEUTRAL = "#8a9099"
NEUTRAL_EDGE = "#6c727b"

COG_FRAMES = 20
COG_TEETH = 8
# The frames swing the cog through two teeth and back; easing slows it at both ends, where the
# animation turns round, so the reversal reads as a swing rather than a jolt.
COG_SWING_DEGREES = 2 * 360.0 / COG_TEETH


def num(value):
    text = f"{value:.3f}".rstrip("0").rstrip(".")
    return "0" if text in ("-0", "") else text


def svg(width, height, body):
    return (
        f'<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="{num(width)}" '
        f'height="{num(height)}" viewBox="0 0 {num(width)} {num(height)}">\n{body}</svg>\n'
    )


def gradient(ident, y1, y2, stops):
    parts = [
        f'    <linearGradient id="{ident}" gradientUnits="userSpaceOnUse" x1="0" y1="{num(y1)}" '
        f'x2="0" y2="{num(y2)}">\n'
    ]
    for offset, colour, *opacity in stops:
        extra = f' stop-opacity="{num(opacity[0])}"' if opacity else ""
        parts.append(f'      <stop offset="{num(offset)}" stop-color="{colour}"{extra}/>\n')
    parts.append("    </linearGradient>\n")
    return "".join(parts)


# --- the cog -----------------------------------------------------------------------------------

COG_SIZE = 22.0
COG_CENTRE = COG_SIZE / 2
# At rest the upright teeth sit on the pixel grid of the 22 px icon: their flat tops and sides lie on
# half units, so the 1 unit rim covers whole pixels there instead of smearing across two.
COG_TIP_DISTANCE = 9.5  # from the centre to a tooth's flat top
COG_TIP_HALF_WIDTH = 1.5
COG_ROOT_RADIUS = 7.0
COG_ROOT_HALF_ANGLE = 16.0  # degrees either side of a tooth's axis where it leaves the body
COG_HUB_RADIUS = 3.0


def polar(radius, degrees):
    angle = math.radians(degrees - 90.0)  # 0 degrees points up, angles turn clockwise on screen
    return COG_CENTRE + radius * math.cos(angle), COG_CENTRE + radius * math.sin(angle)


def along(axis_degrees, distance, across):
    """The point `distance` out along a tooth's axis and `across` to its clockwise side."""
    angle = math.radians(axis_degrees - 90.0)
    return (
        COG_CENTRE + distance * math.cos(angle) - across * math.sin(angle),
        COG_CENTRE + distance * math.sin(angle) + across * math.cos(angle),
    )


def circle_path(radius):
    c = COG_CENTRE
    return (
        f"M{num(c - radius)},{num(c)} A{num(radius)},{num(radius)} 0 1 0 {num(c + radius)},{num(c)} "
        f"A{num(radius)},{num(radius)} 0 1 0 {num(c - radius)},{num(c)} Z"
    )


def cog_outline(rotation):
    pitch = 360.0 / COG_TEETH
    commands = []
    for tooth in range(COG_TEETH):
        axis = rotation + tooth * pitch
        root_in = polar(COG_ROOT_RADIUS, axis - COG_ROOT_HALF_ANGLE)
        tip_in = along(axis, COG_TIP_DISTANCE, -COG_TIP_HALF_WIDTH)
        tip_out = along(axis, COG_TIP_DISTANCE, COG_TIP_HALF_WIDTH)
        root_out = polar(COG_ROOT_RADIUS, axis + COG_ROOT_HALF_ANGLE)
        next_root = polar(COG_ROOT_RADIUS, axis + pitch - COG_ROOT_HALF_ANGLE)
        if tooth == 0:
            commands.append(f"M{num(root_in[0])},{num(root_in[1])}")
        commands.append(f"L{num(tip_in[0])},{num(tip_in[1])}")
        commands.append(f"L{num(tip_out[0])},{num(tip_out[1])}")
        commands.append(f"L{num(root_out[0])},{num(root_out[1])}")
        commands.append(
            f"A{num(COG_ROOT_RADIUS)},{num(COG_ROOT_RADIUS)} 0 0 1 {num(next_root[0])},{num(next_root[1])}"
        )
    commands.append("Z")
    return " ".join(commands)


def cog(rotation):
    # The light falls from above whatever the angle: the gradient is in the icon's space, not the
    # cog's. The deep rim outlines it on a light panel; the bright body carries it on a dark one.
    body = gradient(
        "body", 1, 21, [(0, ACCENT_LIGHT), (0.55, ACCENT), (1, ACCENT_DARK)]
    ) + gradient("sheen", 4, 18, [(0, "#ffffff", 0.55), (1, "#ffffff", 0.0)])
    outline = cog_outline(rotation)
    hub = circle_path(COG_HUB_RADIUS)
    return svg(
        COG_SIZE,
        COG_SIZE,
        f"  <defs>\n{body}  </defs>\n"
        f'  <path fill="url(#body)" fill-rule="evenodd" stroke="{ACCENT_DEEPEST}" stroke-width="1" '
        f'stroke-linejoin="round" d="{outline} {hub}"/>\n'
        f'  <circle cx="{num(COG_CENTRE)}" cy="{num(COG_CENTRE)}" r="5.2" fill="none" '
        f'stroke="url(#sheen)" stroke-width="1"/>\n',
    )


def cog_frame_angle(frame):
    """Angle of frame 1..COG_FRAMES: frame 1 is the resting cog, the last is the full swing."""
    progress = (frame - 1) / (COG_FRAMES - 1)
    return COG_SWING_DEGREES * (1 - math.cos(math.pi * progress)) / 2


# --- the row buttons ---------------------------------------------------------------------------

BUTTON = 14.0

BADGE_STATES = {
    # state: (top colour, bottom colour, rim, glyph colour, glyph drop)
    "": (NEUTRAL_LIGHT, NEUTRAL, NEUTRAL_EDGE, "#ffffff", 0.0),
    "Rollover": ("#5a9ceb", ACCENT_DARK, ACCENT_DEEP, "#ffffff", 0.0),
    # Pressed: darker, lit from below and the glyph pushed down half a unit, as if sunk in.
    "Pressed": (ACCENT_DEEPEST, ACCENT_DEEP, "#123a6e", "#dce8f8", 0.5),
}


def glyph_stop(colour):
    return f'  <rect x="4" y="4" width="6" height="6" rx="1" fill="{colour}"/>\n'


def glyph_resume(colour):
    # A download arrow: start or carry on fetching.
    return (
        f'  <path fill="{colour}" stroke="{colour}" stroke-width="0.6" stroke-linejoin="round" '
        f'd="M6,3.3 H8 V6.6 H10.2 L7,10.2 L3.8,6.6 H6 Z"/>\n'
    )


def glyph_play(colour):
    # Its left side and tips land on whole units once the rounding stroke is added. Nudged right of
    # the centre so the triangle's weight, not its box, sits in the middle.
    return (
        f'  <path fill="{colour}" stroke="{colour}" stroke-width="0.8" stroke-linejoin="round" '
        f'd="M5.4,4.4 L10.3,7 L5.4,9.6 Z"/>\n'
    )


def glyph_reveal(colour):
    return (
        f'  <circle cx="6.1" cy="6.1" r="2.55" fill="none" stroke="{colour}" stroke-width="1.5"/>\n'
        f'  <path d="M8.2,8.2 L10.2,10.2" fill="none" stroke="{colour}" stroke-width="2" '
        f'stroke-linecap="round"/>\n'
    )


GLYPHS = {
    "dlStop": glyph_stop,
    "dlResume": glyph_resume,
    "dlPlay": glyph_play,
    "dlReveal": glyph_reveal,
}


def button(glyph, state):
    top, bottom, rim, colour, drop = BADGE_STATES[state]
    defs = gradient("badge", 0.5, 13.5, [(0, top), (1, bottom)])
    parts = [
        f"  <defs>\n{defs}  </defs>\n",
        f'  <circle cx="7" cy="7" r="6.5" fill="url(#badge)" stroke="{rim}" stroke-width="1"/>\n',
    ]
    drawn = GLYPHS[glyph](colour)
    if drop:
        drawn = f'  <g transform="translate(0,{num(drop)})">\n{drawn}  </g>\n'
    parts.append(drawn)
    return svg(BUTTON, BUTTON, "".join(parts))


# --- the progress fill -------------------------------------------------------------------------


def progress_bar():
    # Only one column is ever used, stretched across the filled width, so everything is horizontal
    # bands: a lit top line, the accent body, a darker foot that separates it from the track.
    width, height = 4.0, 10.0
    defs = gradient(
        "fill", 0, 10, [(0, "#8dbcf2"), (0.45, "#4b93e8"), (1, ACCENT_DARK)]
    )
    return svg(
        width,
        height,
        f"  <defs>\n{defs}  </defs>\n"
        f'  <rect x="0" y="0" width="{num(width)}" height="{num(height)}" fill="url(#fill)"/>\n'
        f'  <rect x="0" y="0" width="{num(width)}" height="1" fill="#ffffff" fill-opacity="0.45"/>\n'
        f'  <rect x="0" y="9" width="{num(width)}" height="1" fill="{ACCENT_DEEP}"/>\n',
    )


# --- output --------------------------------------------------------------------------------------


def images():
    yield "cog", cog(cog_frame_angle(1))
    for frame in range(1, COG_FRAMES + 1):
        yield f"cog{frame}", cog(cog_frame_angle(frame))
    for glyph in GLYPHS:
        for state in BADGE_STATES:
            yield glyph + state, button(glyph, state)
    yield "progressBar", progress_bar()


def main(argv):
    out = argv[1] if len(argv) > 1 else HERE
    names = []
    for name, text in images():
        with open(os.path.join(out, name + ".svg"), "w", encoding="utf-8", newline="\n") as file:
            file.write(text)
        names.append(name)
    qrc = ['<!DOCTYPE RCC>\n<RCC version="1.0">\n  <qresource prefix="/rivo/agent/images">\n']
    qrc += [f'    <file>{name}.svg</file>\n' for name in names]
    qrc.append("  </qresource>\n</RCC>\n")
    with open(os.path.join(out, "agent_images.qrc"), "w", encoding="utf-8", newline="\n") as file:
        file.write("".join(qrc))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
