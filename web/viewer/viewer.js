// The page: opens a file from the picker or a drop, has the worker decode it, draws it and
// shows what its header says. Every message about the file is the codec's own. A classic
// script, with the worker made from the source worker_source.js holds: a page opened from
// file:// may run neither a module nor a worker loaded by URL.
const $ = (id) => document.getElementById(id);
/* global SCT_WORKER_SOURCE, withTitle */
const worker = new Worker(URL.createObjectURL(new Blob([SCT_WORKER_SOURCE], { type: "text/javascript" })));
let shownTitle = "";

function showError(message) {
  $("error").textContent = message;
  $("error").hidden = false;
}

function number(value, unit) {
  return value === null || value === undefined ? "?" : `${value} ${unit}`;
}

function showHeader(info, answer) {
  $("h-file").textContent = info.file;
  $("h-size").textContent = `${info.width} × ${info.height} pixels`;
  $("h-model").textContent = info.colorModel;
  $("h-resolution").textContent = `${number(info.xDpi, "")}× ${number(info.yDpi, "dpi")}`;
  $("h-physical").textContent = `${info.physicalWidth} × ${info.physicalHeight} ${info.units}`;
  $("h-title").textContent = info.title === "" ? "(none)" : info.title;
  // What sctool --partial warns of says it for the image shown; the refusal repeats it, with
  // advice for the command line.
  const notes = answer.warnings?.length ? answer.warnings : [answer.refusal].filter(Boolean);
  const state = info.layout === "ambiguous" ? "ambiguous" : info.complete ? "complete" : "incomplete";
  $("h-state").textContent = notes.length ? `${state}: ${notes.join("; ")}` : state;
  let shown = answer.scale < 1 ? `scaled to ${answer.width} × ${answer.height}, larger than a canvas takes` : "every pixel";
  if (info.colorModel === "cmyk") shown += "; CMYK as the uncalibrated preview (this build has no colour profile)";
  $("h-shown").textContent = shown;
  $("header").hidden = false;
}

worker.onmessage = ({ data: answer }) => {
  if (answer.kind === "progress") {
    $("progress").max = answer.height;
    $("progress").value = answer.rows;
    return;
  }
  $("progress").hidden = true;
  if (answer.kind === "error") {
    $("header").hidden = true;
    $("canvas").width = $("canvas").height = 0;
    $("view").hidden = true;
    showError(answer.message);
    return;
  }
  const canvas = $("canvas");
  canvas.width = answer.width;
  canvas.height = answer.height;
  canvas.getContext("2d").putImageData(new ImageData(answer.data, answer.width, answer.height), 0, 0);
  $("view").hidden = false;
  shownTitle = answer.info.title;
  showHeader(answer.info, answer);
};

async function open(file) {
  $("error").hidden = true;
  $("progress").hidden = false;
  $("progress").value = 0;
  const bytes = await file.arrayBuffer();
  worker.postMessage({ bytes, name: file.name }, [bytes]);
}

$("file").addEventListener("change", (event) => {
  if (event.target.files.length) open(event.target.files[0]);
  // Picking the same file again, changed or not, must read it again.
  event.target.value = "";
});
document.addEventListener("dragover", (event) => {
  event.preventDefault();
  document.body.classList.add("dropping");
});
document.addEventListener("dragleave", () => document.body.classList.remove("dropping"));
document.addEventListener("drop", (event) => {
  event.preventDefault();
  document.body.classList.remove("dropping");
  if (event.dataTransfer.files.length) open(event.dataTransfer.files[0]);
});

function zoom(fit) {
  $("view").classList.toggle("fit", fit);
  $("fit").setAttribute("aria-pressed", String(fit));
  $("actual").setAttribute("aria-pressed", String(!fit));
}
$("fit").addEventListener("click", () => zoom(true));
$("actual").addEventListener("click", () => zoom(false));

// The PNG keeps the title, which also names it, made safe for a file name.
$("save").addEventListener("click", () => {
  $("canvas").toBlob(async (blob) => {
    const png = withTitle(new Uint8Array(await blob.arrayBuffer()), shownTitle);
    const link = document.createElement("a");
    link.href = URL.createObjectURL(new Blob([png], { type: "image/png" }));
    link.download = `${shownTitle.replace(/[\\/:*?"<>|\x00-\x1f]+/g, "_").trim() || "image"}.png`;
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 1000);
  }, "image/png");
});
