#!/usr/bin/env python3
"""The shop's page in a real browser: Debian's headless chromium, driven
through chromedriver (python3-selenium), opens the page of a running zrnagent
that signs against zrnsim, all on 127.0.0.1.

It sees a sale dropped into the inbox appear with its invoice number, opens
its receipt (text and image), sees a broken sale in the error folder with its
reason shown as text, corrects that file in the error folder, presses
"Submit again" and sees it archived. Screenshots of the page (wide and small
screen) are saved where ZRN_PAGE_SCREENSHOT says.

Environment: ZRNAGENT, ZRNSIM (the binaries), ZRN_PAGE_SCREENSHOT (a .png
path; the small-screen one gets "-small" before the extension). Exit status 77
(skipped) when selenium, chromium or chromedriver is missing.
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


def check(condition, message):
    if not condition:
        raise Failure(message)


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
            sim = subprocess.Popen(
                [sim_bin, "--port", "0", "--port-file", str(port_file), "--token", TOKEN,
                 "--instance", "shop-page-browser-test", "--quiet", "--exit-with-parent"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(sim)
            check(eventually(lambda: port_file.exists() and port_file.read_text().strip()),
                  "zrnsim did not start")
            sim_port = int(port_file.read_text().strip())

            exe = root / "zrnagent"
            shutil.copy2(agent_bin, exe)
            web_port = free_port()
            (root / "config.ini").write_text(
                "[Paths]\n"
                f"WatchDir=`{root / 'Inbox'}`\nArchiveDir=`{root / 'Archive'}`\n"
                f"ErrorDir=`{root / 'Error'}`\nProcessingDir=`{root / 'Processing'}`\n"
                "[API]\n"
                f"Endpoint=http://127.0.0.1:{sim_port}/api/invoices\n"
                f"BearerToken={TOKEN}\nTimeout=10\nRetryAttempts=1\n"
                "[Logging]\n"
                f"FilePath=`{root / 'agent.log'}`\nConsole=no\n"
                "[Receipt]\nSaveImage=yes\nImageFormat=Png\n"
                "[Web]\n"
                f"Listen=127.0.0.1:{web_port}\n")
            # A sale left from an earlier run whose outcome is unknown.
            today = datetime.date.today().isoformat()
            (root / "Error" / today).mkdir(parents=True)
            (root / "Error" / today / "U0001.INP").write_bytes(SALE.encode())
            (root / "Error" / today / "U0001.INP.error.txt").write_text(
                "Timestamp: " + datetime.datetime.now().astimezone().isoformat(timespec="seconds")
                + "\nFile: U0001.INP\nReason: " + UNKNOWN + "\n")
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
                         "--window-size=1200,1500", f"--user-data-dir={root / 'browser'}"):
                options.add_argument(flag)
            driver = webdriver.Chrome(service=Service(executable_path=driver_bin),
                                      options=options)
            driver.get(f"http://127.0.0.1:{web_port}/")
            check(eventually(lambda: driver.find_element(By.ID, "light").text == "running"),
                  "the page does not show the agent running")

            archive = root / "Archive" / today
            errors = root / "Error" / today

            # A sale appears with the invoice number the terminal gave it.
            drop(root, "S0001.INP", SALE)
            answer = eventually(lambda: json.loads(
                (archive / "S0001.INP.response.json").read_text()))
            check(answer, "S0001.INP was not archived:\n" + log.read_text())
            number = answer["invoiceNumber"]

            def sale_row():
                for row in driver.find_elements(By.CSS_SELECTOR, "#sales tbody tr"):
                    cells = [c.text for c in row.find_elements(By.TAG_NAME, "td")]
                    if len(cells) == 4 and cells[1] == "S0001.INP":
                        return row, cells
                return None
            found = eventually(sale_row)
            check(found, "the sale does not appear on the page")
            row, cells = found
            check(cells[2] == number, f"invoice number shown {cells[2]!r}, expected {number!r}")
            check(cells[3] == "4.25", f"total shown {cells[3]!r}")

            # Its receipt opens: the journal text and the image.
            row.click()
            journal = (archive / "S0001.INP.receipt.txt").read_text()
            check(eventually(lambda: driver.find_element(By.ID, "receipt-text").text.strip()
                             == journal.strip()),
                  "the receipt text is not the saved journal")
            check(eventually(lambda: driver.execute_script(
                "const i = document.querySelector('#receipt-image img');"
                "return i !== null && i.complete && i.naturalWidth > 0;")),
                "the receipt image does not show")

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
            check(eventually(lambda: any(
                r.find_elements(By.TAG_NAME, "td")[1].text == "BAD1.INP"
                for r in driver.find_elements(By.CSS_SELECTOR, "#sales tbody tr"))),
                "the corrected sale does not appear among today's sales")
            check(not (errors / "BAD1.INP.error.txt").exists(), "the reason record is left")
            check(driver.find_element(By.ID, "archived").text == "3", "today's count is not 3")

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
            driver.find_element(By.CSS_SELECTOR, "#sales tbody tr").click()
            if shot:
                driver.execute_script("window.scrollTo(0, 0)")
                height = driver.execute_script("return document.body.scrollHeight")
                driver.set_window_size(1200, max(900, height + 40))
                driver.save_screenshot(shot)
                small = shot[:-4] + "-small.png" if shot.endswith(".png") else shot + "-small"
                driver.set_window_size(400, 1800)
                driver.save_screenshot(small)
                driver.set_window_size(1200, 1500)

            print("ok: sale shown with its invoice number", number,
                  "and receipt; corrected file submitted again and archived")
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
