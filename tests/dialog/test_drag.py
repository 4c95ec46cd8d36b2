"""Dragging the window by its surface: a press on the picture, the label or
the banner and a mouse move carry the window along (real mouse input through
the X server); a click on the check box only toggles it."""
import checks
from dialog_session import *

IDC_LABEL = -1
# How far each drag moves the mouse, in pixels, and in how many steps.
DRAG = (60, 40)
STEPS = 4

root = fixture_root("drag")
installer, _ = make_installer(root, "setup", small_payload())


def centre(driver, control):
    left, top, right, bottom = driver.rect(control)
    return (left + right) // 2, (top + bottom) // 2


def wait_rect(driver, want):
    """Window moves arrive as posted input: looks until the rectangle is the
    one wanted (or the limit for input has passed); the last one seen."""
    seen = []

    def there():
        seen[:] = driver.rect()
        return seen == want
    wait_until(there)
    return seen


def drag(driver, control, dx, dy, moves=True):
    """Presses at the control's centre, moves by dx, dy in steps and lets go.
    When the window should follow, each step waits until it has: the dialog
    turns the press into the system's move loop asynchronously, and X input
    reaches the loop with a delay that grows with the machine's load."""
    x, y = centre(driver, control)
    point_at(x, y)
    xdotool("mousedown", "1")
    if moves:
        print("move loop after %d ms" % driver.moving())
        start = driver.rect()
    for step in range(1, STEPS + 1):
        point_at(x + dx * step // STEPS, y + dy * step // STEPS)
        if moves:
            wait_rect(driver, [start[0] + dx * step // STEPS, start[1] + dy * step // STEPS,
                               start[2] + dx * step // STEPS, start[3] + dy * step // STEPS])
    xdotool("mouseup", "1")
    if moves:
        driver.moving(False)


def drag_case(control):
    def body(driver):
        driver.start(installer)
        before = driver.rect()
        drag(driver, control, *DRAG)
        want = [before[0] + DRAG[0], before[1] + DRAG[1], before[2] + DRAG[0], before[3] + DRAG[1]]
        checks.equal(wait_rect(driver, want), want, "window rectangle after the drag")
        checks.equal(driver.checked(), 1, "box untouched")
        driver.click(IDCANCEL)
        checks.equal(driver.exit_code(), 0, "exit code")
    return body


def click_check_box(driver):
    driver.start(installer)
    before = driver.rect()
    x, y = centre(driver, IDC_SHORTCUT)
    point_at(x, y)
    for want in (0, 1):
        xdotool("click", "1")
        wait_until(lambda: driver.checked() == want)
        checks.equal(driver.checked(), want, "box after a click")
        checks.equal(driver.rect(), before, "window rectangle after a click on the box")
    # A press on the box and a move: the box takes the mouse, the window
    # stays. A drag by the picture after it shows the window moved once only.
    drag(driver, IDC_SHORTCUT, *DRAG, moves=False)
    drag(driver, IDC_PICTURE, *DRAG)
    want = [before[0] + DRAG[0], before[1] + DRAG[1], before[2] + DRAG[0], before[3] + DRAG[1]]
    checks.equal(wait_rect(driver, want), want, "window rectangle after drags from the box, then the picture")
    checks.equal(driver.ask("owned")[0], "0", "windows the dialog owns")
    driver.click(IDCANCEL)
    checks.equal(driver.exit_code(), 0, "exit code")


for name, control in [("picture", IDC_PICTURE), ("label", IDC_LABEL), ("banner", IDC_BANNER)]:
    run_case("drag by the " + name, drag_case(control))
run_case("click on the check box", click_check_box)
checks.finish()
