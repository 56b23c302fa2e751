"""Headless Chromium (Debian's chromium and chromium-driver, driven through python3-selenium)
loading pages of the test server.

  chromium_peer.py URL...

Loads each URL in turn, waits for the page to set window.result, and prints one JSON line per
URL: {"url", "result", "console": [the browser console's messages]}."""
import json
import shutil
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

profile = tempfile.mkdtemp(prefix="brimoth-chromium-")
options = webdriver.ChromeOptions()
options.binary_location = "/usr/bin/chromium"
# No sandbox for root; nothing reaching outside the loopback of a closed network.
for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
             "--disable-quic", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile):
    options.add_argument(flag)
options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
try:
    for url in sys.argv[1:]:
        driver.get(url)
        result = WebDriverWait(driver, 60).until(
            lambda d: d.execute_script("return window.result"))
        console = [entry["message"] for entry in driver.get_log("browser")]
        print(json.dumps({"url": url, "result": result, "console": console}), flush=True)
finally:
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)
