#!/usr/bin/env python3
"""The shop's page in a real browser: Debian's headless chromium, driven
through chromedriver (python3-selenium), opens the page of a running zrnagent
that signs against zrnsim, all on 127.0.0.1.

It sees what needs a person at the top, in the header too, and the terminal
"not checked yet" until the agent asked it; a sale dropped into the inbox
appears with its invoice number, its receipt (text and image) opens in view
and closes again; a refund is marked as one and a dry run's sale is counted
apart; a broken sale in the error folder is listed with its reason shown as
text, corrected in the error folder, submitted again and archived. All of it
at a desktop's width (1366x768) and a phone's (390x844). Screenshots are
saved where ZRN_PAGE_SCREENSHOT says.

Environment: ZRNAGENT, ZRNSIM (the binaries), ZRN_PAGE_SCREENSHOT (a .png
path: the whole page at the desktop's width; the others get "-desktop",
"-phone", "-receipt" and "-receipt-phone" before the extension). Exit status
77 (skipped) when selenium, chromium or chromedriver is missing.
"""
import datetime
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

SKIP = 77
TOKEN = "browser-test-token-5d1e"
SALE = ("V;BR. RN U PROGRAMU: 1001, 14.03.2025\r\n"
        "K;0;1;;;;;;\r\n"
        "S;HLJEB BIJELI 500G;1.20;2;KOM;17;2;0;3870001000012\r\n"
        "S;MLIJEKO 2.8% 1L;1.85;1;KOM;17;2;0;3870001000029\r\n"
        "T;0;4.25\r\n")
NO_ITEMS = "V;BR. RN U PROGRAMU: 1002, 14.03.2025\r\nT;0;1.00\r\n"
UNKNOWN = ("Submission outcome unknown: the agent ended while this invoice was being submitted "
           "to the POS terminal. Check the terminal's journal for it before putting the file into "
           "the inbox again, or it may be fiscalised twice")
MARKUP_NAME = "<img src=x onerror=alert(7)>.INP"
# A refund of the simulator's first invoice (ZRN0SIM1-ZRN0SIM1-1).
REFUND = ("K;1;1;;;;;;\r\n"
          "S;HLJEB BIJELI 500G;1.20;2;KOM;17;2;0;3870001000012\r\n"
          "T;0;2.40\r\n")
SCREENS = {"desktop": (1366, 768, False), "phone": (390, 844, True)}
# Names of files left in the error folder by an earlier run: legal names,
# however they look.
DOTS_NAME = "K..7.INP"
QUOTES_NAME = 'say "<b>hi".INP'


def eventually(pred, limit=30.0, step=0.1):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            value = pred()
            if value:
                return value
        except Exception:  # the page may be between two updates
            pass
        time.sleep(step)
    return pred()


def sign(sim_port, request):
    """Signs `request` on the simulator, as a till does; its answer."""
    body = json.dumps({"invoiceRequest": request}).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{sim_port}/api/invoices", data=body,
                                 headers={"Authorization": "Bearer " + TOKEN,
                                          "Content-Type": "application/json"})
    with urllib.request.urlopen(req) as r:
        return json.loads(r.read())


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def drop(root, name, content):
    staging = root / ("staging-" + name)
    staging.write_bytes(content.encode())
    os.rename(staging, root / "Inbox" / name)


class Failure(Exception):
    pass


def screen(driver, name):
    """Makes the browser's viewport the named screen's."""
    width, height, mobile = SCREENS[name]
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})


def top_of(driver, element_id):
    return driver.execute_script(
        "return document.getElementById(arguments[0]).getBoundingClientRect().top"
        " + window.scrollY", element_id)


def shot_path(shot, suffix):
    return shot[:-4] + suffix + ".png" if shot.endswith(".png") else shot + suffix


def check(condition, message):
    if not condition:
        raise Failure(message)


def screenshots(driver, shot, suffix):
    """The page at a wide and at a small screen's width, as shot+suffix."""
    if not shot:
        return
    base = shot[:-4] if shot.endswith(".png") else shot
    driver.execute_script("window.scrollTo(0, 0)")
    height = driver.execute_script("return document.body.scrollHeight")
    driver.set_window_size(1200, max(900, height + 40))
    driver.save_screenshot(base + suffix + ".png")
    driver.set_window_size(400, 1800)
    driver.save_screenshot(base + suffix + "-small.png")
    driver.set_window_size(1200, 1500)


def held_terminal_and_gone_inbox(driver, By, root, sim, start_sim, sim_port, shot):
    """The terminal switched off holds a sale: the page says why in plain words
    with the terminal's own beside them; the inbox renamed away is shown as gone.
    Back, and "Check now" pressed, the sale is signed at once. Returns the
    restarted simulator."""
    log = root / "agent.log"
    sim.terminate()
    sim.wait(10)
    drop(root, "H0001.INP", SALE)
    check(eventually(lambda: driver.find_element(By.ID, "hold").is_displayed()),
          "the page does not show the held terminal:\n" + log.read_text())
    words = driver.find_element(By.ID, "hold-words").text
    check(words == f"Terminal held: the terminal does not answer at 127.0.0.1:{sim_port}",
          f"the hold is said as {words!r}")
    raw = driver.find_element(By.ID, "hold-raw").text
    check("connection refused" in raw, f"the terminal's own words shown {raw!r}")
    button = driver.find_element(By.ID, "check-now")
    check(button.is_displayed() and button.text == "Check now", "no \"Check now\" while held")

    os.rename(root / "Inbox", root / "Inbox.away")
    gone = f"Folder gone: {root / 'Inbox'}"
    check(eventually(lambda: any(li.find_element(By.CLASS_NAME, "name").text == gone
                                 for li in driver.find_elements(By.CSS_SELECTOR, "#watch-list li"))),
          "the page does not show the inbox gone:\n" + log.read_text())
    screenshots(driver, shot, "-held")
    os.rename(root / "Inbox.away", root / "Inbox")
    check(eventually(lambda: not driver.find_elements(By.CSS_SELECTOR, "#watch-list li")),
          "the inbox is still shown gone once it is back")

    sim = start_sim(sim_port)
    driver.find_element(By.ID, "check-now").click()
    # Read as text content: the hold may be over, and its part hidden, already.
    check(eventually(lambda: driver.find_element(By.ID, "check-answer")
                     .get_attribute("textContent") == "Asking the terminal now."),
          "\"Check now\" does not say what it does")
    today = datetime.date.today().isoformat()
    check(eventually(lambda: (root / "Archive" / today / "H0001.INP").exists()),
          "the held sale was not signed after \"Check now\":\n" + log.read_text())
    check(eventually(lambda: not driver.find_element(By.ID, "watch").is_displayed()),
          "the page still shows something to look at")
    return sim


def main():
    agent_bin = os.environ.get("ZRNAGENT", "")
    sim_bin = os.environ.get("ZRNSIM", "")
    shot = os.environ.get("ZRN_PAGE_SCREENSHOT", "")
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
    except ImportError:
        print("skipped: python3-selenium is not installed (bash scripts/deps.sh)")
        return SKIP
    chromium = shutil.which("chromium")
    driver_bin = shutil.which("chromedriver")
    if not chromium or not driver_bin:
        print("skipped: chromium and chromium-driver are not installed (bash scripts/deps.sh)")
        return SKIP
    if not os.path.isfile(agent_bin) or not os.path.isfile(sim_bin):
        print("ZRNAGENT and ZRNSIM must name the built binaries")
        return 1

    with tempfile.TemporaryDirectory(prefix="zrn-page-") as tmp:
        root = pathlib.Path(tmp)
        procs = []
        driver = None
        try:
            port_file = root / "sim.port"

            def start_sim(port):
                if port_file.exists():
                    port_file.unlink()
                started = subprocess.Popen(
                    [sim_bin, "--port", str(port), "--port-file", str(port_file), "--token",
                     TOKEN, "--instance", "shop-page-browser-test", "--quiet",
                     "--exit-with-parent"],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                procs.append(started)
                check(eventually(lambda: port_file.exists() and port_file.read_text().strip()),
                      "zrnsim did not start")
                return started
            sim = start_sim(0)
            sim_port = int(port_file.read_text().strip())

            exe = root / "zrnagent"
            shutil.copy2(agent_bin, exe)
            web_port = free_port()
            config_text = (
                "[Paths]\n"
                f"WatchDir=`{root / 'Inbox'}`\nArchiveDir=`{root / 'Archive'}`\n"
                f"ErrorDir=`{root / 'Error'}`\nProcessingDir=`{root / 'Processing'}`\n"
                "[API]\n"
                f"Endpoint=http://127.0.0.1:{sim_port}/api/invoices\n"
                f"BearerToken={TOKEN}\nTimeout=10\nRetryAttempts=1\n"
                "[Logging]\n"
                f"FilePath=`{root / 'agent.log'}`\nConsole=no\n"
                "[Receipt]\nSaveImage=yes\nImageFormat=Png\n"
                "[Invoice]\nInvoiceNumberPrefix=ZRN0SIM1-ZRN0SIM1-\n"
                "[Service]\nHoldWhenTerminalUnavailable=yes\n"
                "[Web]\n"
                f"Listen=127.0.0.1:{web_port}\n")
            (root / "config.ini").write_text(config_text)
            # A sale left from an earlier run whose outcome is unknown.
            today = datetime.date.today().isoformat()
            (root / "Error" / today).mkdir(parents=True)
            (root / "Error" / today / "U0001.INP").write_bytes(SALE.encode())
            (root / "Error" / today / "U0001.INP.error.txt").write_text(
                "Timestamp: " + datetime.datetime.now().astimezone().isoformat(timespec="seconds")
                + "\nFile: U0001.INP\nReason: " + UNKNOWN + "\n")
            # Two sales of three days ago, signed and archived, and one signed
            # between them whose file went to the error folder: the daily
            # check at the start finds two in the terminal's journal and the
            # third signed but not recorded here.
            checked_day = (datetime.date.today() - datetime.timedelta(days=3)).isoformat()
            checked_request = {
                "invoiceType": "Normal", "transactionType": "Sale", "cashier": "Agent",
                "payment": [{"amount": 4.25, "paymentType": "Cash"}],
                "items": [{"name": "HLJEB BIJELI 500G", "gtin": "3870001000012",
                           "labels": ["Е"], "totalAmount": 2.4, "unitPrice": 1.2,
                           "quantity": 2},
                          {"name": "MLIJEKO 2.8% 1L", "gtin": "3870001000029",
                           "labels": ["Е"], "totalAmount": 1.85, "unitPrice": 1.85,
                           "quantity": 1}]}
            checked_answer = sign(sim_port, checked_request)
            unrecorded_answer = sign(sim_port, checked_request)
            later_answer = sign(sim_port, checked_request)
            (root / "Error" / checked_day).mkdir(parents=True)
            (root / "Error" / checked_day / "U0002.INP").write_bytes(SALE.encode())
            (root / "Error" / checked_day / "U0002.INP.error.txt").write_text(
                "Timestamp: " + datetime.datetime.now().astimezone().isoformat(timespec="seconds")
                + "\nFile: U0002.INP\nReason: " + UNKNOWN + "\n")
            (root / "Archive" / checked_day).mkdir(parents=True)
            (root / "Archive" / checked_day / "Čaj 1.INP").write_bytes(SALE.encode())
            (root / "Archive" / checked_day / "Čaj 1.INP.response.json").write_text(
                json.dumps(checked_answer))
            (root / "Archive" / checked_day / "Čaj 3.INP").write_bytes(SALE.encode())
            (root / "Archive" / checked_day / "Čaj 3.INP.response.json").write_text(
                json.dumps(later_answer))
            for name in (DOTS_NAME, QUOTES_NAME):
                (root / "Error" / today / name).write_bytes(SALE.encode())
                (root / "Error" / today / (name + ".error.txt")).write_text(
                    "Timestamp: 2025-03-14T09:00:00+01:00\nFile: " + name
                    + "\nReason: Parse error: no payment line\n")
            agent = subprocess.Popen([str(exe)], cwd=tmp, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
            procs.append(agent)
            log = root / "agent.log"
            check(eventually(lambda: log.exists() and "Agent is running" in log.read_text()),
                  "the agent did not start")

            options = webdriver.ChromeOptions()
            options.binary_location = chromium
            for flag in ("--headless", "--no-sandbox", "--disable-gpu",
                         "--disable-background-networking", "--disable-component-update",
                         "--disable-sync", "--no-first-run", "--disable-dev-shm-usage",
                         "--window-size=1366,768", f"--user-data-dir={root / 'browser'}"):
                options.add_argument(flag)
            driver = webdriver.Chrome(service=Service(executable_path=driver_bin),
                                      options=options)
            screen(driver, "desktop")
            driver.get(f"http://127.0.0.1:{web_port}/")
            light = lambda: driver.find_element(By.ID, "light")  # noqa: E731
            terminal = lambda: driver.find_element(By.ID, "terminal").text  # noqa: E731

            # Fresh: the two sales of unknown outcome need a person, one of them
            # found by the daily check, and the two files of odd names; the
            # header says so; nothing has asked the terminal about readiness yet.
            check(eventually(lambda: light().text ==
                             "4 files need a person · the daily check found something"),
                  f"the header reads {light().text!r} while a file needs a person")
            check("ok" not in light().get_attribute("class").split(),
                  "the header is green while a file needs a person")
            check(terminal().startswith("not checked yet"),
                  f"the terminal reads {terminal()!r} before anything asked it")

            archive = root / "Archive" / today
            errors = root / "Error" / today

            # The day checked at the start, and its export for the books.
            check(eventually(lambda: "2 sales, 8.50 — 1 signed, not recorded here" in
                             driver.find_element(By.ID, "day-check").text),
                  "the daily check's line is not shown:\n" + log.read_text())
            # First among what needs a person.
            check(eventually(lambda: driver.execute_script(
                "const n = document.getElementById('check-needs');"
                "return n !== null && n.children.length === 1 &&"
                " n.nextElementSibling === document.getElementById('failed');")),
                "the sale signed but not recorded is not first in Need a person")
            report = (root / "Reports" / f"check-{checked_day}.csv").read_text(encoding="utf-8-sig")
            check(unrecorded_answer["invoiceNumber"] in report and "Error/" + checked_day +
                  "/U0002.INP" in report, "the report does not name the file:\n" + report)
            driver.execute_script(
                f"document.getElementById('export-from').value = '{checked_day}';"
                "document.getElementById('export-from').dispatchEvent(new Event('change'));")
            link = driver.find_element(By.ID, "export-invoices").get_attribute("href")
            with urllib.request.urlopen(link) as r:
                exported = r.read().decode("utf-8")
            check(exported.startswith("\ufeffSigned,") and "Čaj 1.INP" in exported and
                  checked_answer["invoiceNumber"] in exported,
                  "the export link does not give the archived invoice:\n" + exported)
            without_token = link.split("&token=")[0]
            try:
                urllib.request.urlopen(without_token)
                check(False, "the export answered without the page's token")
            except urllib.error.HTTPError as e:
                check(e.code == 403, f"the export without a token answered {e.code}")

            # A sale appears with the invoice number the terminal gave it, and
            # the readiness check before it makes the terminal "ready".
            drop(root, "S0001.INP", SALE)
            answer = eventually(lambda: json.loads(
                (archive / "S0001.INP.response.json").read_text()))
            check(answer, "S0001.INP was not archived:\n" + log.read_text())
            number = answer["invoiceNumber"]
            check(eventually(lambda: terminal().startswith("ready")),
                  f"the terminal reads {terminal()!r} after it signed a sale")

            def sale_row(name):
                for row in driver.find_elements(By.CSS_SELECTOR, "#sales tbody tr"):
                    cells = [c.text for c in row.find_elements(By.TAG_NAME, "td")]
                    if len(cells) == 4 and cells[1] == name:
                        return row, cells
                return None
            found = eventually(lambda: sale_row("S0001.INP"))
            check(found, "the sale does not appear on the page")
            row, cells = found
            check(cells[2] == number, f"invoice number shown {cells[2]!r}, expected {number!r}")
            check(cells[3] == "4.25", f"total shown {cells[3]!r}")

            # A refund of it is marked as a refund, its total with its sign.
            drop(root, "R0001.INP", REFUND)
            found = eventually(lambda: sale_row("R0001.INP"))
            check(found, "the refund does not appear:\n" + log.read_text())
            check(found[1][3].replace(" ", "") == "refund\u22122.40",
                  f"the refund's total reads {found[1][3]!r}")
            check(sale_row("S0001.INP")[1][3] == "4.25", "the sale reads as a refund")

            # Many sales of the day: what needs a person stays on the first screen.
            for n in range(2, 26):
                drop(root, f"M{n:04}.INP", SALE)
            check(eventually(lambda: driver.find_element(By.ID, "archived").text == "26"),
                  "the day's sales were not all fiscalised:\n" + log.read_text())
            for name, (width, height, _) in SCREENS.items():
                screen(driver, name)
                top = top_of(driver, "attention")
                check(top < height / 3 and top < top_of(driver, "sales"),
                      f"{name}: 'Need a person' starts at {top} px on a {width}x{height} screen")

            # The receipt opens in view on either screen, and closes again.
            def receipt_open():
                return driver.execute_script("return document.getElementById('receipt').open")
            journal = (archive / "S0001.INP.receipt.txt").read_text()
            for name, (width, height, _) in SCREENS.items():
                screen(driver, name)
                row, _ = sale_row("S0001.INP")
                driver.execute_script("arguments[0].scrollIntoView({block: 'end'})", row)
                row.click()
                check(eventually(receipt_open), f"{name}: the receipt does not open")
                box = driver.execute_script(
                    "const r = document.getElementById('receipt').getBoundingClientRect();"
                    "return [r.top, r.bottom, r.left, r.right];")
                check(box[0] >= 0 and box[1] <= height and box[2] >= 0 and box[3] <= width,
                      f"{name}: the receipt lies at {box}, outside the {width}x{height} screen")
                check(eventually(lambda: driver.find_element(By.ID, "receipt-text").text.strip()
                                 == journal.strip()),
                      f"{name}: the receipt text is not the saved journal")
                check(eventually(lambda: driver.execute_script(
                    "const i = document.querySelector('#receipt-image img');"
                    "return i !== null && i.complete && i.naturalWidth > 0;")),
                    f"{name}: the receipt image does not show")
                if shot:
                    driver.save_screenshot(shot_path(shot, "-receipt" if name == "desktop"
                                                     else "-receipt-" + name))
                driver.find_element(By.ID, "receipt-close").click()
                check(eventually(lambda: not receipt_open()), f"{name}: the receipt does not close")
            screen(driver, "desktop")

            # Broken sales land in the error folder and are listed with their reason;
            # a file name is shown as text, never as markup.
            drop(root, "BAD1.INP", NO_ITEMS)
            drop(root, MARKUP_NAME, NO_ITEMS)

            def error_item(name):
                for li in driver.find_elements(By.CSS_SELECTOR, "#failed li"):
                    if li.find_element(By.CLASS_NAME, "name").text == name:
                        return li
                return None
            item = eventually(lambda: error_item("BAD1.INP"))
            check(item, "the failed sale is not listed:\n" + log.read_text())
            check(eventually(lambda: error_item(MARKUP_NAME)), "the markup name is not listed as text")
            check(not driver.find_elements(By.CSS_SELECTOR, "#failed img"),
                  "a file name became markup")
            reason = item.find_element(By.CLASS_NAME, "reason").text
            check(reason.startswith("Parse error: "), f"reason shown {reason!r}")
            # Five of today and the one of the checked day.
            check(eventually(lambda: light().text ==
                             "6 files need a person · the daily check found something"),
                  f"the header reads {light().text!r} with six files in the error folder")

            # Files from before the start are listed whatever their names hold,
            # as text, and can be submitted again.
            for name in (DOTS_NAME, QUOTES_NAME):
                check(eventually(lambda: error_item(name)), f"{name!r} is not listed after a start")
            check(not driver.find_elements(By.CSS_SELECTOR, "#failed b"),
                  "a file name became markup")
            error_item(DOTS_NAME).find_element(By.CSS_SELECTOR, "button.action").click()
            check(eventually(lambda: (archive / DOTS_NAME).exists()),
                  f"{DOTS_NAME} was not archived:\n" + log.read_text())
            check(eventually(lambda: error_item(DOTS_NAME) is None),
                  f"{DOTS_NAME} is still listed as an error")

            # The person corrects the file where it lies and submits it again.
            (errors / "BAD1.INP").write_bytes(SALE.encode())
            item = error_item("BAD1.INP")
            button = item.find_element(By.CSS_SELECTOR, "button.action")
            check(button.text == "Submit again", f"button reads {button.text!r}")
            button.click()
            check(eventually(lambda: (archive / "BAD1.INP").exists()),
                  "the corrected file was not archived:\n" + log.read_text())
            check(eventually(lambda: error_item("BAD1.INP") is None),
                  "the corrected file is still listed as an error")
            check(eventually(lambda: sale_row("BAD1.INP")),
                  "the corrected sale does not appear among today's sales")
            check(not (errors / "BAD1.INP.error.txt").exists(), "the reason record is left")
            check(eventually(lambda: driver.find_element(By.ID, "archived").text == "28"),
                  "today's count is not 28 (26 sales, the corrected one and K..7.INP)")
            # Filed today: five (BAD1, the markup name, U0001 and the two odd
            # names); still open: three of today's and the one of the checked day.
            check(eventually(lambda: (driver.find_element(By.ID, "errors").text,
                                      driver.find_element(By.ID, "open-errors").text)
                             == ("5", "4")),
                  "filed today and open errors read " + repr((
                      driver.find_element(By.ID, "errors").text,
                      driver.find_element(By.ID, "open-errors").text)))

            # A sale whose outcome is unknown offers only the look-up in the
            # terminal's journal; this one (filed by hand, without the request
            # it was sent with) is left to a person, and the answer says how.
            unknown = error_item("U0001.INP")
            check(unknown, "the sale of unknown outcome is not listed")
            ask = unknown.find_element(By.CSS_SELECTOR, "button.action")
            check(ask.text == "Ask the terminal", f"button reads {ask.text!r}")
            ask.click()
            # The question runs apart from the page: its answer comes with the
            # page's state, beside the file, with the time it came.
            def asked():
                out = error_item("U0001.INP").find_element(By.CLASS_NAME, "answer")
                return (out.get_attribute("data-state") == "failed"
                        and "No record of the request sent for U0001.INP" in out.text
                        and out.text.endswith(")") and out)
            answer_shown = eventually(asked)
            check(answer_shown, "asking the terminal does not say what a person must do")
            shown_text = answer_shown.text
            driver.refresh()
            check(eventually(lambda: error_item("U0001.INP").find_element(
                By.CLASS_NAME, "answer").text == shown_text),
                "the answer is not shown again after a reload")
            check((errors / "U0001.INP").exists(), "the sale of unknown outcome moved")

            if shot:
                for name, (width, height, _) in SCREENS.items():
                    screen(driver, name)
                    driver.execute_script("window.scrollTo(0, 0)")
                    driver.save_screenshot(shot_path(shot, "-" + name))
                screen(driver, "desktop")
                full = driver.execute_script("return document.documentElement.scrollHeight")
                driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                    "width": 1366, "height": full, "deviceScaleFactor": 1, "mobile": False})
                driver.save_screenshot(shot)
                screen(driver, "desktop")

            # A dry run's sale is counted apart and marked; it is not fiscalised.
            staging = root / "config.ini.new"
            staging.write_text(config_text + "[Test]\nDryRun=yes\n")
            os.rename(staging, root / "config.ini")
            check(eventually(lambda: "DryRun is on" in log.read_text()),
                  "the dry run was not taken up:\n" + log.read_text())
            drop(root, "DRY1.INP", SALE)
            found = eventually(lambda: sale_row("DRY1.INP"))
            check(found, "the dry run's sale does not appear:\n" + log.read_text())
            check(found[1][3].startswith("dry run"), f"the dry run's total reads {found[1][3]!r}")
            check(eventually(lambda: driver.find_element(By.ID, "dryruns").text == "1"),
                  "the dry run is not counted apart")
            check(driver.find_element(By.ID, "archived").text == "28",
                  "a dry run was counted as fiscalised")
            check(terminal().startswith("not asked"), f"the terminal reads {terminal()!r}")

            # Dry run off again: the terminal held and the inbox gone.
            staging.write_text(config_text)
            os.rename(staging, root / "config.ini")
            check(eventually(lambda: log.read_text().count("Configuration reloaded successfully")
                             >= 2), "the end of the dry run was not taken up:\n" + log.read_text())
            sim = held_terminal_and_gone_inbox(driver, By, root, sim, start_sim, sim_port, shot)

            print("ok: what needs a person on top and in the header; terminal ready after its"
                  " check; sale", number, "with its receipt in view at both widths; refund marked;"
                  " dry run counted apart; corrected file submitted again and archived; the"
                  " held terminal in words and Check now; the inbox gone and back")
            return 0
        except Failure as failure:
            print("FAILED:", failure)
            return 1
        finally:
            if driver is not None:
                driver.quit()
            for p in reversed(procs):
                if p.poll() is None:
                    p.send_signal(signal.SIGTERM)
                    try:
                        p.wait(30)
                    except subprocess.TimeoutExpired:
                        p.kill()
                        p.wait()


if __name__ == "__main__":
    sys.exit(main())
