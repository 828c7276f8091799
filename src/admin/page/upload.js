"use strict";
// Packages that arrive and leave from the admin page: files dropped on the page or picked, each
// sent with PUT /api/packages/<folder>/<name> with its own progress bar and result, and the
// Remove button of each row, which asks first and then sends DELETE. The list itself follows by
// the long poll of admin.js, as for any other change.

(() => {
  const $ = (id) => document.getElementById(id);
  const slot = $("upload-slot");
  if (!slot) {
    return; // the sign-in page
  }

  let csrf = "";
  async function token() {
    if (!csrf) {
      const answer = await fetch("/api/session", { credentials: "same-origin", cache: "no-store" });
      if (answer.status === 401) {
        location.assign("/");
        throw new Error("signed out");
      }
      csrf = (await answer.json()).csrf || "";
    }
    return csrf;
  }

  function element(tag, props, ...children) {
    const e = document.createElement(tag);
    Object.assign(e, props || {});
    e.append(...children);
    return e;
  }

  // ---- The section: a picker, the target folder, and one line per file sent.

  const picker = element("input", { type: "file", id: "upload-files", multiple: true,
    accept: ".zip,application/zip" });
  const folder = element("input", { type: "text", id: "upload-folder", autocomplete: "off",
    spellcheck: false, placeholder: "the widgets folder itself" });
  folder.setAttribute("list", "upload-folders");
  const folders = element("datalist", { id: "upload-folders" });
  const replace = element("input", { type: "checkbox", id: "upload-replace" });
  const results = element("ul", { id: "upload-results", className: "upload-results" });
  results.setAttribute("aria-live", "polite");
  const section = element("section", { className: "upload", id: "upload" },
    element("h2", { className: "upload-heading" }, "Add packages"),
    element("p", { className: "help" }, "Drop .zip files anywhere on this page, or pick them."),
    element("div", { className: "upload-fields" },
      element("label", { htmlFor: "upload-files" }, "Packages"), picker,
      element("label", { htmlFor: "upload-folder" }, "Into folder"), folder, folders,
      element("span", { className: "upload-replace" }, replace,
        element("label", { htmlFor: "upload-replace" }, "Replace a package of the same name"))),
    results);
  section.setAttribute("aria-labelledby", "upload-heading");
  section.querySelector("h2").id = "upload-heading";
  slot.replaceWith(section);

  // The folders that hold packages now, offered when the folder field is used.
  folder.addEventListener("focus", async () => {
    try {
      const answer = await fetch("/api/widgets", { credentials: "same-origin", cache: "no-store" });
      const doc = await answer.json();
      const seen = new Set();
      for (const p of doc.packages || []) {
        const at = p.path.lastIndexOf("/");
        if (at > 0) {
          seen.add(p.path.slice(0, at));
        }
      }
      folders.replaceChildren(...[...seen].sort().map((f) => element("option", { value: f })));
    } catch (e) {
      // no suggestions: the field takes any folder all the same
    }
  }, { once: true });

  function targetOf(name) {
    const parts = folder.value.split("/").filter((part) => part !== "");
    parts.push(name);
    return parts.map(encodeURIComponent).join("/");
  }

  // ---- One upload: a line with its name, a progress bar and then its result.

  function send(file) {
    const status = element("span", { className: "upload-status" }, "Waiting…");
    const bar = element("progress", { max: file.size || 1, value: 0 });
    bar.setAttribute("aria-label", "Upload of " + file.name);
    const line = element("li", { className: "upload-line" },
      element("span", { className: "upload-name" }, file.name), bar, status);
    line.dataset.name = file.name;
    results.prepend(line);
    const done = (state, text) => {
      line.dataset.state = state;
      status.textContent = text;
      if (state === "refused") {
        status.setAttribute("role", "alert");
      }
      bar.hidden = state !== "added" && state !== "replaced";
      bar.value = bar.max;
    };
    if (!/\.zip$/i.test(file.name)) {
      done("refused", "Refused: only .zip files are widget packages.");
      return Promise.resolve();
    }
    return token().then((csrfToken) => new Promise((resolve) => {
      const request = new XMLHttpRequest();
      request.open("PUT", "/api/packages/" + targetOf(file.name) +
        (replace.checked ? "?replace=1" : ""));
      request.setRequestHeader("X-CSRF-Token", csrfToken);
      request.setRequestHeader("Content-Type", "application/zip");
      request.upload.addEventListener("progress", (event) => {
        bar.value = event.loaded;
        status.textContent = "Sending… " + Math.floor(100 * event.loaded / (event.total || 1)) +
          "%";
      });
      request.addEventListener("load", () => {
        let body = {};
        try {
          body = JSON.parse(request.responseText);
        } catch (e) {
          // no JSON: the status says enough
        }
        if (request.status === 201) {
          done("added", "Added: " + (body.title || body.path) +
            (body.problem ? " (problem: " + body.problem + ")" : ""));
        } else if (request.status === 200) {
          done("replaced", "Replaced: " + (body.title || body.path));
        } else if (request.status === 401) {
          location.assign("/");
        } else {
          done("refused", "Refused: " + (body.error || "the service answered " +
            request.status) + ".");
        }
        resolve();
      });
      for (const kind of ["error", "abort", "timeout"]) {
        request.addEventListener(kind, () => {
          done("refused", "Not sent: the service is not reachable.");
          resolve();
        });
      }
      request.send(file);
    }), (e) => done("refused", "Not sent: " + e.message + "."));
  }

  // One at a time, so that a slow line serves each file in turn and each bar means something.
  let queue = Promise.resolve();
  function sendAll(files) {
    for (const file of files) {
      queue = queue.then(() => send(file));
    }
  }

  picker.addEventListener("change", () => {
    sendAll([...picker.files]);
    picker.value = "";
  });

  // Dropped anywhere on the page; the page shows where files may go while they are dragged.
  let depth = 0;
  const carriesFiles = (event) => event.dataTransfer &&
    [...event.dataTransfer.types].includes("Files");
  document.addEventListener("dragenter", (event) => {
    if (carriesFiles(event)) {
      depth += 1;
      document.body.classList.add("dropping");
    }
  });
  document.addEventListener("dragleave", () => {
    depth = Math.max(0, depth - 1);
    if (depth === 0) {
      document.body.classList.remove("dropping");
    }
  });
  document.addEventListener("dragover", (event) => {
    if (carriesFiles(event)) {
      event.preventDefault();
      event.dataTransfer.dropEffect = "copy";
    }
  });
  document.addEventListener("drop", (event) => {
    depth = 0;
    document.body.classList.remove("dropping");
    if (carriesFiles(event)) {
      event.preventDefault();
      sendAll([...event.dataTransfer.files]);
    }
  });

  // ---- Removal: the row's Remove button asks, naming the package, then moves it out.

  const dialog = element("dialog", { id: "remove-dialog" },
    element("h2", { id: "remove-title" }, "Remove a package"),
    element("p", { id: "remove-question" }),
    element("p", { id: "remove-error", className: "message", hidden: true }),
    element("div", { className: "dialog-buttons" },
      element("button", { type: "button", id: "remove-confirm", className: "primary" }, "Remove"),
      element("button", { type: "button", id: "remove-cancel" }, "Cancel")));
  dialog.setAttribute("aria-labelledby", "remove-title");
  document.body.append(dialog);
  let removing = null; // {path, button}

  $("rows").addEventListener("click", (event) => {
    const button = event.target.closest("button.remove");
    if (!button) {
      return;
    }
    const tr = button.closest("tr");
    const path = tr.dataset.path;
    const title = tr.querySelector(".title").textContent;
    removing = { path, button };
    $("remove-question").textContent = "Remove “" + title + "” (" + path + ")? It stops " +
      "being published and moves to the folder \"removed\" beside the widgets folder, from " +
      "where it can be put back.";
    $("remove-error").hidden = true;
    dialog.showModal();
  });
  $("remove-cancel").addEventListener("click", () => dialog.close());
  dialog.addEventListener("close", () => {
    if (removing && removing.button.isConnected) {
      removing.button.focus();
    }
  });
  $("remove-confirm").addEventListener("click", async () => {
    const { path } = removing;
    const confirm = $("remove-confirm");
    confirm.disabled = true;
    try {
      const answer = await fetch("/api/packages/" + path.split("/").map(encodeURIComponent)
        .join("/"), { method: "DELETE", credentials: "same-origin", cache: "no-store",
        headers: { "X-CSRF-Token": await token() } });
      const body = await answer.json().catch(() => ({}));
      if (!answer.ok) {
        throw new Error(body.error || "the service answered " + answer.status);
      }
      dialog.close();
      const note = $("action-note");
      note.textContent = "Removed " + path + ": moved to " + body.movedTo + ".";
    } catch (e) {
      const error = $("remove-error");
      error.textContent = "Not removed: " + e.message + ".";
      error.hidden = false;
    } finally {
      confirm.disabled = false;
    }
  });
})();
