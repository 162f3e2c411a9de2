import com.sun.source.doctree.DocCommentTree;
import com.sun.source.tree.Tree;
import com.sun.source.util.DocTrees;
import com.sun.source.util.TreePath;
import com.sun.source.util.TreePathScanner;
import java.io.IOException;
import java.io.OutputStream;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.HexFormat;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;
import java.util.TreeMap;
import java.util.stream.Collectors;
import java.util.zip.GZIPOutputStream;
import javax.annotation.processing.AbstractProcessor;
import javax.annotation.processing.RoundEnvironment;
import javax.annotation.processing.SupportedAnnotationTypes;
import javax.lang.model.SourceVersion;
import javax.lang.model.element.Element;
import javax.lang.model.element.ElementKind;
import javax.lang.model.element.ExecutableElement;
import javax.lang.model.element.PackageElement;
import javax.lang.model.element.TypeElement;
import javax.lang.model.element.VariableElement;
import javax.lang.model.type.DeclaredType;
import javax.lang.model.type.TypeMirror;
import javax.lang.model.util.ElementFilter;
import javax.lang.model.util.ElementScanner14;
import javax.lang.model.util.SimpleTypeVisitor14;
import javax.tools.Diagnostic;
import javax.tools.StandardLocation;

/**
 * An annotation processor for the javac test. For every top-level class of
 * the first round it writes a source file that summarises the class (its
 * methods, supertypes, elements by kind, syntax tree nodes by kind and doc
 * comments, with a digest of it all), which javac compiles in a second
 * round, and one resource file for the whole round. It brings javac's annotation processing, its element
 * and type utilities, its tree and doc-tree API and its filer into the run
 * under the agent.
 */
@SupportedAnnotationTypes("*")
public final class SummaryProcessor extends AbstractProcessor {
    private boolean resourceWritten;

    @Override
    public SourceVersion getSupportedSourceVersion() {
        return SourceVersion.latestSupported();
    }

    @Override
    public boolean process(Set<? extends TypeElement> annotations, RoundEnvironment round) {
        List<String> summarised = new ArrayList<>();
        for (Element root : round.getRootElements()) {
            if (root.getKind() != ElementKind.CLASS || root.getSimpleName().toString().endsWith("Summary"))
                continue;
            try {
                summarise((TypeElement) root);
                summarised.add(((TypeElement) root).getQualifiedName().toString());
            } catch (IOException e) {
                processingEnv.getMessager().printMessage(Diagnostic.Kind.ERROR, e.toString(), root);
            }
        }
        if (!summarised.isEmpty() && !resourceWritten) {
            resourceWritten = true;
            // One line a class with the digest of its name, computed in
            // parallel and put back in a fixed order.
            String index = summarised.parallelStream()
                .map(name -> name + " " + digest(List.of(name)))
                .sorted()
                .collect(Collectors.joining("\n", "", "\n"));
            try (OutputStream out = processingEnv.getFiler()
                    .createResource(StandardLocation.CLASS_OUTPUT, "", "summarised.txt.gz")
                    .openOutputStream();
                 GZIPOutputStream zipped = new GZIPOutputStream(out)) {
                zipped.write(index.getBytes(StandardCharsets.UTF_8));
            } catch (IOException e) {
                processingEnv.getMessager().printMessage(Diagnostic.Kind.ERROR, e.toString());
            }
        }
        return false;
    }

    private void summarise(TypeElement type) throws IOException {
        PackageElement where = processingEnv.getElementUtils().getPackageOf(type);
        String name = type.getSimpleName() + "Summary";
        List<String> lines = new ArrayList<>();
        for (ExecutableElement method : ElementFilter.methodsIn(processingEnv.getElementUtils().getAllMembers(type))) {
            lines.add(method.getSimpleName() + " " + processingEnv.getTypeUtils().erasure(method.asType()));
        }
        for (TypeMirror supertype : processingEnv.getTypeUtils().directSupertypes(type.asType())) {
            lines.add("super " + supertype.accept(new TypeNamer(), null));
        }
        elementKinds(type).forEach((kind, count) -> lines.add("elements " + kind + " " + count));
        treeKinds(type).forEach((kind, count) -> lines.add("trees " + kind + " " + count));

        try (Writer out = processingEnv.getFiler()
                .createSourceFile(where.getQualifiedName() + "." + name, type)
                .openWriter()) {
            out.write("package " + where.getQualifiedName() + ";\n\n");
            out.write(String.format(Locale.ROOT, "/** What %s holds: %d lines, SHA-256 %s. */%n",
                                    type.getSimpleName(), lines.size(), digest(lines)));
            out.write("public final class " + name + " {\n");
            out.write("    private " + name + "() {}\n\n");
            out.write("    /** @return the members and supertypes */\n");
            out.write("    public static String[] lines() {\n");
            out.write("        return new String[] {\n");
            for (String line : lines) {
                out.write("            \"" + line.replace("\\", "\\\\").replace("\"", "\\\"") + "\",\n");
            }
            out.write("        };\n    }\n}\n");
        }
    }

    private static String digest(List<String> lines) {
        try {
            MessageDigest sha = MessageDigest.getInstance("SHA-256");
            return HexFormat.of().formatHex(sha.digest(String.join("\n", lines).getBytes(StandardCharsets.UTF_8)));
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException(e);
        }
    }

    /** Elements of the class by kind, doc comments included. */
    private Map<String, Integer> elementKinds(TypeElement type) {
        DocTrees docs = DocTrees.instance(processingEnv);
        Map<String, Integer> kinds = new TreeMap<>();
        new ElementScanner14<Void, Void>() {
            @Override
            public Void scan(Element element, Void unused) {
                kinds.merge(element.getKind().toString(), 1, Integer::sum);
                DocCommentTree comment = docs.getDocCommentTree(element);
                if (comment != null) kinds.merge("doc " + comment.getBlockTags().size(), 1, Integer::sum);
                return super.scan(element, unused);
            }

            @Override
            public Void visitVariable(VariableElement variable, Void unused) {
                Object constant = variable.getConstantValue();
                if (constant != null) kinds.merge("constant", 1, Integer::sum);
                return super.visitVariable(variable, unused);
            }
        }.scan(type);
        return kinds;
    }

    /** Syntax tree nodes of the class's source by kind. */
    private Map<String, Integer> treeKinds(TypeElement type) {
        DocTrees trees = DocTrees.instance(processingEnv);
        TreePath path = trees.getPath(type);
        Map<String, Integer> kinds = new TreeMap<>();
        if (path == null) return kinds;
        new TreePathScanner<Void, Void>() {
            @Override
            public Void scan(Tree tree, Void unused) {
                if (tree != null) kinds.merge(tree.getKind().toString(), 1, Integer::sum);
                return super.scan(tree, unused);
            }
        }.scan(path, null);
        return kinds;
    }

    /** A type's name as the summary writes it. */
    private static final class TypeNamer extends SimpleTypeVisitor14<String, Void> {
        @Override
        protected String defaultAction(TypeMirror type, Void unused) {
            return type.toString();
        }

        @Override
        public String visitDeclared(DeclaredType type, Void unused) {
            return type.asElement().getSimpleName() + "<" + type.getTypeArguments().size() + ">";
        }
    }
}
