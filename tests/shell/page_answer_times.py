#!/usr/bin/env python3
"""How long the program takes to answer its main page, for the whole-program
tests.

  page_answer_times.py probe ORIGIN CA_FILE EVENTS OUT STOP_FILE SECONDS
      Hands the fake service's main page the command "getDiagnostics",
      which the program answers on its UI thread with the event
      "diagnostics", one at a time: the next 200 ms after the last one was
      answered (commands queued behind each other would time the page's own
      pace). The page pairs each answer with its command (see
      tests/peers/service/main.cpp) and reports it to EVENTS. One JSON line
      per command goes to OUT: {"probe", "sent" (Unix ms), and "ms" with
      "page_ms" (of which from the page's message to the answer) and
      "recording" (the program's recording flag), or "timeout" (no answer
      in 5 s), "lost" (no answer, but the main page loaded anew meanwhile
      and took the command with it) or "error" (the command could not be
      handed over)}. Stops when STOP_FILE exists or after SECONDS, once the
      command in flight was answered or given up on (or on SIGTERM); every
      wait is bounded.

  page_answer_times.py judge OUT LIMIT_MS NAME:FROM_MS:TO_MS...
      Fails (exit 1, saying why) when the program took more than LIMIT_MS
      to answer (from the page's message to the answer: the program's UI
      thread and its link to the page), a command went unanswered or could
      not be handed over, or fewer than three commands sent between FROM_MS
      and TO_MS (Unix ms) were answered: the program's UI thread must keep
      answering through each window. The way to the page (the test
      service's long poll, two requests through the browser) is the test's
      own: on a loaded machine it alone can take a second, and it is bounded
      only by the 5 s in which a command must be answered. Prints each
      window's figures and "recording=..." as the last answer had it.
"""
import json
import os
import ssl
import sys
import time
import urllib.request

EVERY_S = 0.2
GIVE_UP_S = 5.0
# An unanswered command is taken as lost this long after the main page loaded anew.
RELOAD_GRACE_S = 1.0
MAIN_PAGES = ("/", "/home", "/postgame")


def probe(origin, ca_file, events, out_path, stop_file, seconds):
    context = ssl.create_default_context(cafile=ca_file)
    deadline = time.monotonic() + seconds
    current = None  # the command awaiting its answer: (probe, monotonic send time, Unix ms)
    last_main_load = -1.0  # monotonic time the main page last loaded
    offset = 0
    rest = b""
    n = 0
    next_send = time.monotonic()
    with open(out_path, "a", buffering=1) as out:

        def note(k, sent_ms, **what):
            out.write(json.dumps(dict(probe=k, sent=sent_ms, **what)) + "\n")

        while True:
            now = time.monotonic()
            if current is None:
                if now >= deadline or os.path.exists(stop_file):
                    break
                if now >= next_send:
                    n += 1
                    body = json.dumps({"name": "getDiagnostics", "payload": {}, "answer": "diagnostics", "probe": n})
                    request = urllib.request.Request(origin + "/__page-command", data=body.encode(),
                                                     headers={"Content-Type": "application/json"})
                    sent_ms = int(time.time() * 1000)
                    try:
                        with urllib.request.urlopen(request, timeout=2, context=context) as reply:
                            reply.read()
                        current = (n, now, sent_ms)
                    except Exception as e:  # noqa: BLE001 - any failure to hand it over is reported
                        note(n, sent_ms, error=str(e))
                        next_send = time.monotonic() + EVERY_S
            try:
                with open(events, "rb") as f:
                    f.seek(offset)
                    chunk = f.read()
            except OSError:
                chunk = b""
            offset += len(chunk)
            lines = (rest + chunk).split(b"\n")
            rest = lines.pop()
            seen = time.monotonic()
            for line in lines:
                try:
                    event = json.loads(line)
                except ValueError:
                    continue
                if event.get("name") == "__load" and event.get("page") in MAIN_PAGES:
                    last_main_load = seen
                detail = event.get("detail") or {}
                if event.get("name") != "__answer" or current is None or detail.get("probe") != current[0]:
                    continue
                note(current[0], current[2], ms=round((seen - current[1]) * 1000), page_ms=detail.get("pageMs"),
                     recording=(detail.get("detail") or {}).get("recording"))
                current = None
                next_send = seen + EVERY_S
            if current is not None:
                k, sent_at, sent_ms = current
                verdict = None
                if last_main_load > sent_at and seen - last_main_load >= RELOAD_GRACE_S:
                    verdict = "lost"
                elif seen - sent_at >= GIVE_UP_S:
                    verdict = "timeout"
                if verdict:
                    note(k, sent_ms, **{verdict: True})
                    current = None
                    next_send = seen
            time.sleep(0.02)


def judge(out_path, limit_ms, windows):
    records = []
    with open(out_path) as f:
        for line in f:
            try:
                records.append(json.loads(line))
            except ValueError:
                pass
    answered = [r for r in records if "ms" in r]
    problems = []
    unanswered = [str(r["probe"]) for r in records if "timeout" in r]
    if unanswered:
        problems.append(f"sem resposta em {GIVE_UP_S:.0f}s: probes {' '.join(unanswered)}")
    problems += [f"probe {r['probe']} nao foi entregue: {r['error']}" for r in records if "error" in r]
    slow = sorted((r for r in answered if (r.get("page_ms") or 0) > limit_ms), key=lambda r: r["probe"])
    if slow:
        problems.append("o programa levou mais de %d ms para responder: %s" % (
            limit_ms, " ".join(f"probe {r['probe']} em {r['page_ms']} ms" for r in slow)))

    def figures(rs):
        if not rs:
            return "0 respostas"
        program = sorted(r.get("page_ms") or 0 for r in rs)
        return (f"{len(rs)} respostas, do programa em mediana {program[len(program) // 2]} ms e no maximo "
                f"{program[-1]} ms, de ponta a ponta no maximo {max(r['ms'] for r in rs)} ms")

    for window in windows:
        name, start, end = window.rsplit(":", 2)
        start, end = int(start), int(end)
        inside = [r for r in answered if start <= r["sent"] <= end]
        lost = sum(1 for r in records if "lost" in r and start <= r["sent"] <= end)
        print(f"{name}: {(end - start) / 1000:.1f}s, {figures(inside)}, {lost} perdidas em recargas da pagina")
        if len(inside) < 3:
            problems.append(f"{name}: {len(inside)} respostas medidas durante a janela (menos de 3)")
    lost = sum(1 for r in records if "lost" in r)
    print(f"ao todo: {len(records)} comandos, {figures(answered)}, {lost} perdidas em recargas da pagina")
    print(f"recording={answered[-1].get('recording') if answered else None}")
    for p in problems:
        print(f"FALHA: {p}")
    return 1 if problems else 0


def main(argv):
    if len(argv) == 8 and argv[1] == "probe":
        probe(argv[2], argv[3], argv[4], argv[5], argv[6], float(argv[7]))
        return 0
    if len(argv) >= 4 and argv[1] == "judge":
        return judge(argv[2], int(argv[3]), argv[4:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
